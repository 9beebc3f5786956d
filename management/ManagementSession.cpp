/*
 * Answers openvpn's management lines: each is parsed and becomes commands or notes to the host, or
 * calls on the tracker. OnLine does not end openvpn itself; it records a reason in the tracker for
 * the owner to act on. A status request stays open until END arrives or Tick gives it up.
 */
#include "management/ManagementSession.h"

namespace management {

void ManagementSession::OnLine(std::string_view line, Clock::time_point now) {
  using Kind = ManagementEvent::Kind;
  ManagementEvent event = ParseManagementLine(line);
  switch (event.kind) {
  case Kind::Hold:
    // Notifications are switched on before openvpn leaves the hold, so no
    // state is missed; restarts then go on without waiting for us.
    if (!m_holdReleased) {
      m_host.Command("state on");
      m_host.Command("hold off");
    }
    m_host.Command("hold release");
    m_holdReleased = true;
    break;
  case Kind::NeedPassword:
    if (event.text != "Auth") {
      m_host.Note("openvpn asks for the '" + event.text + "' password, which the engine does not have");
      m_tracker.RequestStop(ConnectionTracker::StopReason::UnsupportedPrompt);
    } else if (m_tracker.AuthFailed()) {
      // The refusal itself only set a flag; the stop is requested when openvpn prompts again, so
      // the same password is not sent twice.
      m_tracker.RequestStop(ConnectionTracker::StopReason::AuthFailed);
    } else {
      m_host.Command("username \"Auth\" " + QuoteManagementArg(m_user));
      std::string command = "password \"Auth\" " + QuoteManagementArg(m_password);
      m_host.Command(command);
      // Written through volatile so that the compiler keeps the wipe of a string nobody reads
      // afterwards.
      for (char& c : command)
        static_cast<volatile char&>(c) = 0;
    }
    break;
  case Kind::PasswordFailed:
    m_host.Note("the server refused the user name or password");
    m_tracker.OnAuthFailed();
    break;
  case Kind::State:
    // A dropped state doesn't reach the tracker: a refused CONNECTED leaves the connect deadline
    // running.
    if (!m_host.AcceptState(event, line))
      break;
    if (m_tracker.OnState(event.text, now)) {
      m_host.StateChanged(event.text);
      if (event.text == "CONNECTED")
        RequestStatus(now);
    }
    break;
  case Kind::Fatal:
    m_tracker.OnFatal(event.text);
    break;
  case Kind::Counter:
    (event.tunRead ? m_tunRead : m_tunWrite) = event.value;
    break;
  case Kind::End:
    if (m_statusAskedAt) {
      m_statusAskedAt.reset();
      m_host.Counters(m_tunRead, m_tunWrite);
    }
    break;
  case Kind::Error:
    m_host.Note("openvpn's management interface answered: ERROR: " + event.text);
    break;
  case Kind::Success:
  case Kind::Other:
    break;
  }
}

void ManagementSession::RequestStatus(Clock::time_point now) {
  if (m_statusAskedAt)
    return;
  m_statusAskedAt = now;
  m_host.Command("status");
}

void ManagementSession::Tick(Clock::time_point now) {
  // Without this, one lost reply would keep RequestStatus from ever asking again.
  if (m_statusAskedAt && now - *m_statusAskedAt >= kStatusReplyWait)
    m_statusAskedAt.reset();
}

} // namespace management
