#pragma once

#include <string>
#include <vector>

#include "EngineOptions.h"

namespace engine {

// The adapter drivers openvpn on Windows can use, as the network adapters'
// class in the registry names them (their ComponentId).
struct TunnelDrivers {
  bool dco = false;    // ovpn-dco
  bool tap = false;    // tap0901 (TAP-Windows6)
  bool wintun = false; // wintun
  bool Any() const { return dco || tap || wintun; }
};

// Adds what one adapter's ComponentId says (case as Windows keeps it, any).
void NoteComponentId(const std::string& componentId, TunnelDrivers* drivers);

// The adapters of this machine (Windows: the network class's keys); none
// where the class cannot be read.
TunnelDrivers FindTunnelDrivers();

// openvpn's --windows-driver for what is there: its own choice (DCO, else
// TAP-Windows6) unless only wintun is.
std::vector<std::string> DriverArguments(const TunnelDrivers& drivers);

// The engine's last line when there is none.
std::string NoDriverText();

// openvpn.exe's arguments for the client's options, as the service builds
// them on Linux: this server first and bounded waits before the profile,
// the client's options after it (so they win), then the credentials through
// the management interface (its own options are the engine's to add) and
// the driver's choice.
std::vector<std::string> BuildWindowsOpenVpnArgs(const EngineOptions& options, const std::vector<std::string>& driver);

} // namespace engine
