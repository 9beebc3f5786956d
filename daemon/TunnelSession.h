#pragma once

#include <string>

#include "Authorizer.h"
#include "DnsControl.h"

namespace vpnd {

class KillSwitch;

struct ServiceConfig {
  std::string socketPath;
  std::string stateFolder;
  std::string openvpnPath = "/usr/sbin/openvpn";
  AuthorizeConfig authorize;
  // The service's kill switch, for requests that ask for it.
  KillSwitch* killSwitch = nullptr;
  // Applies the DNS the servers push; none: the tunnels leave DNS alone.
  DnsControl* dns = nullptr;
};

// Serves one engine's connection from its request to its END line: checks
// the caller and the profile, runs openvpn, relays what happens. Returns when
// the tunnel is gone. shutdownFd becomes readable when the service stops.
// Runs on its own thread; owns and closes fd.
void ServeConnection(int fd, const ServiceConfig& config, int shutdownFd);

} // namespace vpnd
