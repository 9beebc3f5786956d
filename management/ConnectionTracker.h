#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engine/ExitCodes.h"

namespace management {

using Clock = std::chrono::steady_clock;

struct TrackerLimits {
  // A bound on reaching the first CONNECTED, above openvpn's own time-outs:
  // it only fires when openvpn waits for ever (e.g. resolving a name with
  // "resolv-retry infinite").
  std::chrono::seconds connect{60};
  // How long a tunnel that was up may stay down before the engine gives up.
  std::chrono::seconds restore{60};
};

// How openvpn ended, as waitpid reported it.
struct ChildExit {
  bool signalled = false;
  int value = 0; // exit status, or the signal number when signalled
};

struct ExitDecision {
  int code = engine::kExitStopped;
  std::string message;
};

// Follows openvpn's states and everything that decides the engine's exit
// code. Time comes in from the caller.
class ConnectionTracker {
public:
  enum class StopReason { None, User, ServiceStopping, AuthFailed, Unreachable, TunnelLost, UnsupportedPrompt, NetworkChanged,
                          DeviceRefused };

  explicit ConnectionTracker(Clock::time_point start, TrackerLimits limits = {});

  // True when the state name changed.
  bool OnState(const std::string& name, Clock::time_point now);
  void OnManagementAttached() { m_attached = true; }
  void OnAuthFailed() { m_authFailed = true; }
  void OnFatal(const std::string& text) { m_fatal = text; }

  // The first reason to stop wins; later ones are ignored.
  void RequestStop(StopReason reason);
  StopReason PendingStop() const { return m_stop; }

  // The reason to stop openvpn now, when a bound was passed.
  StopReason CheckDeadlines(Clock::time_point now) const;
  // When CheckDeadlines next has something to say, if ever: the tunnel's
  // loop sleeps until then.
  std::optional<Clock::time_point> NextDeadline() const;

  ExitDecision Decide(const ChildExit& exit) const;

  const std::string& State() const { return m_state; }
  bool EverConnected() const { return m_everConnected; }
  bool AuthFailed() const { return m_authFailed; }

private:
  TrackerLimits m_limits;
  Clock::time_point m_start;
  std::optional<Clock::time_point> m_downSince;
  std::string m_state;
  std::string m_fatal;
  bool m_attached = false;
  bool m_authFailed = false;
  bool m_everConnected = false;
  StopReason m_stop = StopReason::None;
};

} // namespace management
