#pragma once

#include <ctime>

#include <wx/string.h>

#include "service/KXLogin.h"
#include "vpn/ConnectionStatus.h"

// What the connection logic asks of the program around it, in three small
// ports besides the engine processes (EngineProcess.h). The application
// carries them out with the framework; tests record them.

// What the user sees of the connection.
class ConnectionView {
public:
  virtual ~ConnectionView() = default;
  // The tray images of a state change are to be made.
  virtual void TrayImagesChanged(const ConnectionStatus::Change& change) = 0;
  // The main frame's tray refresh; changed shows the balloon.
  virtual void UpdateTray(bool changed) = 0;
  // The main frame's monitoring flag: while set, PollVPNStatus runs each second.
  virtual void SetMonitoring(bool monitoring) = 0;
  virtual void SetReloginCounter(int ticks) = 0;
  // The modal traffic alert; the id of the button that ended it.
  virtual int AskTrafficAlert(const wxString& title, const wxString& message) = 0;
  virtual void OpenUrl(const wxString& url) = 0;
  // A notice that needs no answer (a desktop notification).
  virtual void Notify(const wxString& title, const wxString& text) = 0;
};

// The sign-in, for the refresh after every retry failed.
class LoginTrigger {
public:
  virtual ~LoginTrigger() = default;
  virtual LoginResult DoDefaultLogin(bool background, bool skipCache, bool silent) = 0;
  // Queues the login command for the main frame.
  virtual void PostLoginCommand() = 0;
};

class Clock {
public:
  virtual ~Clock() = default;
  virtual time_t Now() = 0;
  // The pause before the next step after an engine's unexpected end: a tick
  // each second (ConnectionControl::OnPauseTick) until stopped. The loop
  // turns meanwhile: the tray, the menu and the command line answer.
  virtual void StartPauseTicks() = 0;
  virtual void StopPauseTicks() = 0;
};
