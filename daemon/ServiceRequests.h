#pragma once

#include <string>

#include "callers/Authorizer.h"
#include "tunnel/TunnelSession.h"

namespace vpnd {

class KillSwitch;

struct ServiceConfig {
  std::string socketPath;
  AuthorizeConfig authorize;
  // Where the tunnels run (state folder, openvpn, DNS, IPv6 guard).
  TunnelPlace tunnels;
  // The service's kill switch, for requests that ask for it.
  KillSwitch* killSwitch = nullptr;
};

// Serves one authorized engine's connection from its request to its END
// line: reads the request and sends it where it belongs (the kill switch's
// and always-on's questions, or a tunnel: the profile checked, the kill
// switch claimed, openvpn run). Returns when that is done. shutdownFd
// becomes readable when the service stops. Runs on its own thread; owns and
// closes fd.
void ServeConnection(int fd, const ServiceConfig& config, int shutdownFd, const PeerIdentity& peer,
                     const std::string& authorizedBy);

} // namespace vpnd
