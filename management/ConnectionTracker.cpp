/*
 * Follows openvpn's states, the time and requests to stop, and works out from them when to end
 * openvpn and which exit code and message the engine gives. The caller passes in the current time,
 * so no clock is read here. CheckDeadlines only names a reason and records nothing; it counts once
 * the caller gives it to RequestStop, and Decide then puts that reason before the way the process
 * ended.
 */
#include "management/ConnectionTracker.h"

namespace management {

ConnectionTracker::ConnectionTracker(Clock::time_point start, TrackerLimits limits)
    : m_limits(limits), m_start(start) {}

bool ConnectionTracker::OnState(const std::string& name, Clock::time_point now) {
  bool changed = name != m_state;
  if (name == "CONNECTED") {
    m_everConnected = true;
    m_downSince.reset();
  } else if (m_everConnected && !m_downSince && name != "EXITING") {
    // Only the first state after CONNECTED sets the time. With a restore limit of 60 s,
    // RECONNECTING at 10 s and WAIT at 12 s still give a deadline at 70 s; moving it on each state
    // would let endless retries run for ever.
    m_downSince = now;
  }
  m_state = name;
  return changed;
}

void ConnectionTracker::RequestStop(StopReason reason) {
  if (m_stop == StopReason::None)
    m_stop = reason;
}

ConnectionTracker::StopReason ConnectionTracker::CheckDeadlines(Clock::time_point now) const {
  if (m_stop != StopReason::None)
    return StopReason::None;
  // The comparison includes the limit itself because NextDeadline returns that very moment: a loop
  // that wakes exactly then must find the bound passed, not sleep towards it again.
  if (!m_everConnected && now - m_start >= m_limits.connect)
    return StopReason::Unreachable;
  if (m_downSince && now - *m_downSince >= m_limits.restore)
    return StopReason::TunnelLost;
  return StopReason::None;
}

std::optional<Clock::time_point> ConnectionTracker::NextDeadline() const {
  if (m_stop != StopReason::None)
    return std::nullopt;
  if (!m_everConnected)
    return m_start + m_limits.connect;
  if (m_downSince)
    return *m_downSince + m_limits.restore;
  return std::nullopt;
}

ExitDecision ConnectionTracker::Decide(const ChildExit& exit) const {
  auto seconds = [](std::chrono::seconds s) { return std::to_string(s.count()); };
  switch (m_stop) {
  case StopReason::User:
    return {engine::kExitStopped, "stopped on request: openvpn was sent SIGTERM and has ended"};
  // Not the user's wish: the client treats it as a lost tunnel.
  case StopReason::ServiceStopping:
    return {m_everConnected ? engine::kExitTunnelLost : engine::kExitUnreachable,
            "the VPN service is stopping: openvpn was ended"};
  case StopReason::AuthFailed:
    return {engine::kExitAuthFailed, "authentication failed: the server refused the user name or password"};
  case StopReason::Unreachable:
    return {engine::kExitUnreachable, "no connection to the server within " + seconds(m_limits.connect) + " seconds"};
  case StopReason::TunnelLost:
    return {engine::kExitTunnelLost,
            "the tunnel was lost and not restored within " + seconds(m_limits.restore) + " seconds"};
  case StopReason::UnsupportedPrompt:
    return {engine::kExitBadConfig,
            "the profile asks for a secret the engine cannot give (only a user name and password)"};
  // Ended to be started over on the changed network: an orderly end after
  // which the client connects again, as after any end of a tunnel.
  case StopReason::NetworkChanged:
    return {engine::kExitStopped, "the network changed: openvpn was ended so that the tunnel starts over"};
  case StopReason::DeviceRefused:
    return {engine::kExitOpenVpnFailed, "openvpn's device could not be confirmed as the tunnel's: it was ended"};
  case StopReason::None:
    break;
  }
  // From here on nobody asked for a stop. The refused password comes before the exit status, so it
  // is reported as such however openvpn ended.
  if (m_authFailed)
    return {engine::kExitAuthFailed, "authentication failed: the server refused the user name or password"};
  if (exit.signalled)
    return {engine::kExitOpenVpnFailed, "openvpn was killed by signal " + std::to_string(exit.value)};
  if (exit.value != 0) {
    // Without a management connection a non-zero status is put down to the options or the profile;
    // with one, openvpn's last fatal message is preferred to the bare number.
    if (!m_attached)
      return {engine::kExitBadConfig,
              "openvpn refused the options or the profile (exit code " + std::to_string(exit.value) + ")"};
    if (!m_fatal.empty())
      return {engine::kExitOpenVpnFailed, "openvpn failed: " + m_fatal};
    return {engine::kExitOpenVpnFailed, "openvpn failed with exit code " + std::to_string(exit.value)};
  }
  if (!m_attached)
    return {engine::kExitOpenVpnFailed, "openvpn ended before the engine could control it"};
  if (m_everConnected)
    return {engine::kExitTunnelLost, "the tunnel was lost and openvpn gave up"};
  return {engine::kExitUnreachable, "the server could not be reached (openvpn gave up)"};
}

} // namespace management
