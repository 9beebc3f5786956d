#pragma once

#include <memory>
#include <string>

#include "CallerConnection.h"
#include "ExitCodes.h"
#include "ServiceProtocol.h"

namespace vpnd {

class DnsControl;
class Ipv6Guard;
class KillSwitchHold;
struct PolicyResult;

// What every tunnel of the service shares.
struct TunnelPlace {
  std::string stateFolder;
  std::string openvpnPath = "/usr/sbin/openvpn";
  // Keeps IPv6 in the tunnels that take the default route.
  Ipv6Guard* ipv6Guard = nullptr;
  // Applies the DNS the servers push; none: the tunnels leave DNS alone.
  DnsControl* dns = nullptr;
};

// Runs openvpn for an accepted request (its profile as the policy passed
// it) in a root-only folder of its own, relays what happens to the caller
// and returns when the tunnel is gone, with the engine's exit code and the
// text for its END line. The kill switch's hold, when there is one, learns
// the device and the DNS and goes with the tunnel. shutdownFd becomes
// readable when the service stops.
engine::ExitCode RunTunnel(Caller& caller, engine::TunnelRequest& request, const PolicyResult& policy,
                           const TunnelPlace& place, int shutdownFd, const std::string& who,
                           std::unique_ptr<KillSwitchHold> killSwitch, std::string* endText);

} // namespace vpnd
