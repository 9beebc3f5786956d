#pragma once

#include <cstdint>
#include <string>

namespace engine {

struct TunnelStatus {
  std::string state; // empty until openvpn has reported one
  std::uint64_t tunRead = 0;
  std::uint64_t tunWrite = 0;
};

// The status file's text: the TUN/TAP counters and, once known, the state.
std::string FormatStatusText(const TunnelStatus& status);

// Replaces the file in one step (temporary file in the same folder, then
// rename), so a reader never sees half a file. False with a reason.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error = nullptr);

} // namespace engine
