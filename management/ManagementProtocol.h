#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace management {

// One line from openvpn's management interface, reduced to what the engine
// acts on.
struct ManagementEvent {
  enum class Kind {
    State,          // >STATE: name in text, reason in detail
    Hold,           // >HOLD: waiting for "hold release"
    NeedPassword,   // >PASSWORD:Need '<type>' ...; type in text
    PasswordFailed, // >PASSWORD:Verification Failed: '<type>'; type in text
    Fatal,          // >FATAL: message in text
    Counter,        // "TUN/TAP read bytes,N" / "TUN/TAP write bytes,N" of a status reply
    Success,        // SUCCESS: ...
    Error,          // ERROR: ...; message in text
    End,            // END of a multi-line reply
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
  std::string detail;
  // Counter: true for bytes read from the tunnel device.
  bool tunRead = false;
  std::uint64_t value = 0;
};

ManagementEvent ParseManagementLine(std::string_view line);

// A command argument in openvpn's quoting: double quotes around, backslash
// before '"' and '\'.
std::string QuoteManagementArg(std::string_view value);

} // namespace management
