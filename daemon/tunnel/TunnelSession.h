#pragma once

#include <string>

#include "callers/Authorizer.h"
#include "dns/DnsControl.h"

namespace vpnd {

class KillSwitch;
class Ipv6Guard;

struct ServiceConfig {
  std::string socketPath;
  std::string stateFolder;
  std::string openvpnPath = "/usr/sbin/openvpn";
  AuthorizeConfig authorize;
  // The service's kill switch, for requests that ask for it.
  KillSwitch* killSwitch = nullptr;
  // Keeps IPv6 in the tunnels that take the default route.
  Ipv6Guard* ipv6Guard = nullptr;
  // Applies the DNS the servers push; none: the tunnels leave DNS alone.
  DnsControl* dns = nullptr;
};

// Serves one authorized engine's connection from its request to its END
// line: reads the request, checks the profile, runs openvpn, relays what
// happens. Returns when the tunnel is gone. shutdownFd becomes readable when
// the service stops. Runs on its own thread; owns and closes fd.
void ServeConnection(int fd, const ServiceConfig& config, int shutdownFd, const PeerIdentity& peer,
                     const std::string& authorizedBy);

// Ends a connection that is not served, with the engine's exit code and why.
void RefuseConnection(int fd, int code, const std::string& note, const std::string& text);

// "name (uid N, pid P)" for the service's log.
std::string DescribeCaller(const PeerIdentity& peer);

} // namespace vpnd
