#pragma once

#include <string>
#include <vector>

#include "ServiceProtocol.h"

namespace vpnd {

// Defaults that bound the time to reach a server. They come before the
// profile, so a profile that sets its own values wins.
struct ConnectLimits {
  int serverPollTimeout = 20;
  int connectTimeout = 20;
  int handWindow = 30;
  int connectRetryMax = 1;
};

// The device the service named for the tunnel (openvpn creates it).
struct TunnelDeviceChoice {
  std::string name;
  bool tap = false;
};

// The argument vector for openvpn (program path first). The chosen server
// comes before --config so it is tried before any remote of the profile;
// what keeps openvpn safe comes last so nothing before can undo it: user and
// password asked over the management interface, the device ours, (whether or not the profile
// says auth-user-pass), scripts off, the management socket ours. With an
// upCommand (the service's own helper that reports the pushed DNS) scripts
// are allowed for that one: the profile can name none (the allow-list).
std::vector<std::string> BuildOpenVpnArgs(const std::string& openvpnPath, const engine::TunnelOptions& options,
                                          const std::string& profilePath, const std::string& managementSocket,
                                          const TunnelDeviceChoice& device, const ConnectLimits& limits = {},
                                          const std::string& upCommand = {});

// The whole environment openvpn gets: nothing of the caller's or the service's.
std::vector<std::string> OpenVpnEnvironment();

} // namespace vpnd
