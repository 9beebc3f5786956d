/*
 * Turns a tunnel's options into openvpn's command line and its environment. openvpn handles
 * options in the order given, so where a group stands relative to --config decides whether it or
 * the profile has the last word.
 */
#include "profile/OpenVpnCommand.h"

namespace vpnd {

std::vector<std::string> BuildOpenVpnArgs(const std::string& openvpnPath, const engine::TunnelOptions& o,
                                          const std::string& profilePath, const std::string& managementSocket,
                                          const TunnelDeviceChoice& device, const ConnectLimits& limits,
                                          const std::string& upCommand) {
  std::vector<std::string> args = {openvpnPath};
  auto add = [&args](std::initializer_list<std::string> items) { args.insert(args.end(), items); };

  add({"--server-poll-timeout", std::to_string(limits.serverPollTimeout)});
  add({"--connect-timeout", std::to_string(limits.connectTimeout)});
  add({"--hand-window", std::to_string(limits.handWindow)});
  add({"--connect-retry-max", std::to_string(limits.connectRetryMax)});
  add({"--remote", o.remoteHost, std::to_string(o.remotePort)});
  add({"--config", profilePath});

  // Coming after --config, these override the profile's values; an option that is not set adds
  // nothing and leaves the profile's own in force.
  if (o.remapUsr1)
    add({"--remap-usr1", *o.remapUsr1});
  if (o.keepalive)
    add({"--keepalive", std::to_string(o.keepalive->first), std::to_string(o.keepalive->second)});
  if (o.redirectGateway) {
    // Each flag is an argument of its own; an empty list leaves a bare --redirect-gateway.
    args.push_back("--redirect-gateway");
    args.insert(args.end(), o.redirectGateway->begin(), o.redirectGateway->end());
  }
  if (o.socksProxy)
    add({"--socks-proxy", o.socksProxy->first, std::to_string(o.socksProxy->second)});
  if (o.verb)
    add({"--verb", std::to_string(*o.verb)});

  add({"--dev", device.name, "--dev-type", device.tap ? "tap" : "tun"});
  add({"--auth-user-pass", "--auth-retry", "none"});
  // Level 1 lets openvpn run system tools such as ip; level 2 adds user-defined scripts. With
  // --up-restart the helper also runs after openvpn restarts within the same process.
  if (upCommand.empty())
    add({"--script-security", "1"});
  else
    add({"--script-security", "2", "--up", upCommand, "--up-restart"});
  add({"--management", managementSocket, "unix"});
  // openvpn connects out to the socket, then waits there until it is released from hold.
  add({"--management-client", "--management-hold", "--management-query-passwords"});
  return args;
}

std::vector<std::string> OpenVpnEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
}

} // namespace vpnd
