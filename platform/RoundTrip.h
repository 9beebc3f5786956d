#pragma once

#include <string>

namespace platform {

// One measurement of the round trip to a VPN server without a VPN session.
// First an ICMP echo through an unprivileged ping socket (Linux, where
// net.ipv4.ping_group_range takes the user's group, as Debian's default
// does): every server host answers it unless a firewall drops it. Where the
// system refuses that socket (or on Windows), a TCP connect to port: an
// accept and a refusal both come back in one round trip. Blocking, at most
// timeoutMs; call it from a worker thread.
struct RoundTripResult {
  // Milliseconds (at least 0); -1 when nothing answered in time or host is
  // not an address that can be reached.
  long ms = -1;
  // "icmp", "tcp", or "none".
  const char* how = "none";
};

// host: an IPv4 or IPv6 address (a name is not looked up: no answer);
// port: the server's port, for the TCP connect (0: no TCP connect).
RoundTripResult MeasureRoundTrip(const std::string& host, int port, int timeoutMs);

} // namespace platform
