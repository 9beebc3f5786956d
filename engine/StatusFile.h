#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct TunnelStatus {
  std::string state; // empty until openvpn has reported one
  std::uint64_t tunRead = 0;
  std::uint64_t tunWrite = 0;
  // The service's warnings about this tunnel (names), each once.
  std::vector<std::string> warnings;
};

// The status file's text: the TUN/TAP counters, once known the state, and a
// "WARNING,<name>" line for each warning.
std::string FormatStatusText(const TunnelStatus& status);

// Replaces the file in one step (temporary file in the same folder, then
// rename), so a reader never sees half a file. False with a reason.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error = nullptr);

} // namespace engine
