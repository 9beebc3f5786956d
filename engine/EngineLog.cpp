/*
 * Writes time-stamped engine lines and unchanged openvpn lines to one log file through a raw
 * descriptor. Open has to succeed first: until then Engine and Raw drop their text. Both end in
 * Write, which hands the text straight to the system without a buffer of its own.
 */
#include "EngineLog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

#include "platform/win/WinText.h"
#else
#include <unistd.h>
#endif

namespace engine {

std::string LocalTimeStamp() {
  time_t now = time(nullptr);
  struct tm local;
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

EngineLog::~EngineLog() {
  if (m_fd >= 0)
    close(m_fd);
}

bool EngineLog::Open(const std::string& path, std::string* error) {
#ifdef _WIN32
  // The user's folder is the user's alone; what is made in it inherits that.
  m_fd = _wopen(platform::win::Wide(path).c_str(),
                _O_WRONLY | _O_CREAT | _O_TRUNC | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
#endif
  if (m_fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

void EngineLog::Engine(std::string_view text) {
  Write(LocalTimeStamp() + " sorvanevpn: " + std::string(text) + "\n");
}

void EngineLog::Raw(std::string_view line) {
  Write(std::string(line) + "\n");
}

void EngineLog::Write(std::string_view text) {
  if (m_fd < 0)
    return;
  // A write may take only part of the text, so the loop goes on with the rest. An interrupted call
  // is tried again; another failure drops what is left.
  while (!text.empty()) {
    ssize_t n = write(m_fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

} // namespace engine
