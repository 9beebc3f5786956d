#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "management/ConnectionTracker.h"
#include "management/ManagementProtocol.h"

namespace management {

// What a management session needs of its owner: the connection to openvpn,
// a log, and what the owner makes of states and counters. The owner is the
// service on Linux (one per tunnel) and the engine on Windows.
class ManagementHost {
public:
  virtual ~ManagementHost() = default;
  // Sends one command (without its line end). It may hold the password:
  // the host wipes its copy once sent and never logs it.
  virtual void Command(const std::string& command) = 0;
  virtual void Note(const std::string& text) = 0;
  // A state openvpn reported, before the tracker hears it; line is the whole
  // management line. False drops it (the owner's own checks failed).
  virtual bool AcceptState(const ManagementEvent& event, std::string_view line) {
    (void)event;
    (void)line;
    return true;
  }
  // The tracker's state changed to name.
  virtual void StateChanged(const std::string& name) = 0;
  // A status reply is complete: openvpn's counters of the tunnel device.
  virtual void Counters(std::uint64_t tunRead, std::uint64_t tunWrite) = 0;
};

// Drives openvpn through its management interface (started with
// --management-hold and --management-query-passwords): notifications on
// before the hold is released, the user name and password answered once
// (never again after the server refused them), states and fatal errors to
// the tracker, the byte counts polled with "status".
class ManagementSession {
public:
  // An unanswered status request is given up after this long.
  static constexpr std::chrono::seconds kStatusReplyWait{1};

  // user and password stay the owner's; they must outlive the session.
  ManagementSession(ManagementHost& host, ConnectionTracker& tracker, const std::string& user,
                    const std::string& password)
      : m_host(host), m_tracker(tracker), m_user(user), m_password(password) {}

  void OnLine(std::string_view line, Clock::time_point now);
  // Asks for the counters unless a request is still open.
  void RequestStatus(Clock::time_point now);
  // Gives up a status request that was not answered in time.
  void Tick(Clock::time_point now);
  // openvpn's orderly stop.
  void Stop() { m_host.Command("signal SIGTERM"); }

  bool HoldReleased() const { return m_holdReleased; }

private:
  ManagementHost& m_host;
  ConnectionTracker& m_tracker;
  const std::string& m_user;
  const std::string& m_password;
  std::uint64_t m_tunRead = 0;
  std::uint64_t m_tunWrite = 0;
  bool m_holdReleased = false;
  std::optional<Clock::time_point> m_statusAskedAt;
};

} // namespace management
