#pragma once

namespace engine {

// The client reads the low byte as a signed number; every value stays small
// and positive so that none collides with a "killed by signal" report.
enum ExitCode : int {
  kExitStopped = 0,       // orderly stop after a request
  kExitInternal = 1,      // the engine or the service failed (socket, pipe, poll)
  kExitBadArguments = 2,  // unknown option, bad value, missing option, unusable log
  kExitBadConfig = 3,     // profile or credentials missing, unreadable, or refused by the service or openvpn
  kExitNoOpenVpn = 4,     // openvpn missing or not executable
  kExitNoPrivilege = 5,   // the VPN service is unreachable or refused this user
  kExitAuthFailed = 6,    // the server refused the user name or password
  kExitUnreachable = 7,   // no tunnel within the bounded time
  kExitTunnelLost = 8,    // the tunnel was up and could not be restored
  kExitOpenVpnFailed = 9, // openvpn ended with a fatal error or was killed
  kExitNoDriver = 10,     // Windows: no tunnel adapter driver is installed
};

} // namespace engine
