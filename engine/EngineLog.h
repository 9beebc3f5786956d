#pragma once

#include <string>
#include <string_view>

namespace engine {

// The engine log: openvpn's output line by line as it arrives, and the
// engine's own lines marked "sorvanevpn:". One writer, so the order in the
// file is the order of events.
class EngineLog {
public:
  EngineLog() = default;
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // Truncates (or creates, owner-only) the file.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return m_fd >= 0; }

  // An engine line, with a time stamp like openvpn's.
  void Engine(std::string_view text);
  // A line of openvpn's output, as it came.
  void Raw(std::string_view line);

private:
  void Write(std::string_view text);
  int m_fd = -1;
};

// "YYYY-MM-DD HH:MM:SS", local time, as openvpn stamps its lines.
std::string LocalTimeStamp();

} // namespace engine
