#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include <wx/string.h>

#include "service/KXLocationList.h"
#include "vpn/KXConnectionStatus.h"
#include "vpn/KXEngineLaunch.h"
#include "vpn/KXStatusMonitor.h"

class TalCountry;

// What the connection logic asks of the program around it. The application
// carries these out with the framework; tests record them.
class ConnectionEffects {
public:
  virtual ~ConnectionEffects() = default;
  // Starts the engine without a console; its end is reported to
  // ConnectionControl::OnEngineEnded. The process id, 0 when nothing started.
  virtual long StartEngine(const std::vector<wxString>& args) = 0;
  // Sends SIGTERM to a held engine and lets go of it.
  virtual void KillEngine(long pid) = 0;
  // Lets go of the engine's process object; its end is still reported.
  virtual void DetachEngine(long pid) = 0;
  // The tray images of a state change are to be made.
  virtual void TrayImagesChanged(const ConnectionStatus::Change& change) = 0;
  // The main frame's tray refresh; changed shows the balloon.
  virtual void UpdateTray(bool changed) = 0;
  // The main frame's monitoring flag: while set, PollVPNStatus runs each second.
  virtual void SetMonitoring(bool monitoring) = 0;
  virtual void SetReloginCounter(int ticks) = 0;
  virtual int DoDefaultLogin(bool background, bool skipCache, bool silent) = 0;
  // Queues the login command for the main frame.
  virtual void PostLoginCommand() = 0;
  // The modal traffic alert; the id of the button that ended it.
  virtual int AskTrafficAlert(const wxString& title, const wxString& message) = 0;
  virtual void OpenUrl(const wxString& url) = 0;
  virtual void SleepSeconds(int seconds) = 0;
  virtual time_t Now() = 0;
};

// The user's VPN connection: starting the engine, following its status file,
// handling its end with retries, the user's choice of location and the
// traffic alert. Main thread only.
class ConnectionControl {
public:
  ConnectionControl(ConnectionStatus& status, LocationState& locations, ConnectionEffects& effects);

  // Folders end with a separator. upScriptWritten: the start-up wrote the
  // engine's up script.
  void SetFolders(const wxString& exeFolder, const wxString& userFolder, bool upScriptWritten);
  // The password of the last successful sign-in, for the credentials file.
  void SetPassword(const wxString* password) { m_password = password; }

  bool SetConnectionState(int state);
  void LogConnectionTime();
  void DisconnectVPN(bool resetRetries, bool updateTray);
  bool PollVPNStatus();

  // Starts the engine for host and port; the process id, 0 when it did not
  // start (an unusable host or port, or the system refused). forApplication:
  // the user's connection rather than a trial.
  long LaunchVPNProcess(const wxString& host, const wxString& port, const wxString& suffix,
                        const wxString& extraOptions, bool forApplication);

  // An engine process ended with the exit code the system reported.
  void OnEngineEnded(long pid, int exitCode);
  // exitCode is the low byte of the process's code, as a signed byte.
  void ProcessVPNExit(int exitCode, long pid);

  void ConnectToVPN(TalCountry* country);
  void ApplyProxySelection(int eventId);
  // After the start-up sign-in: reconnects the most recent location when the
  // user asked for that.
  void RestoreLastLocation();

  TalCountry* CurrentCountry() const { return m_locations.current; }
  long EnginePid() const { return m_enginePid; }

private:
  void SetCurrentCountry(TalCountry* country);
  void RemoveCredentialsFiles();
  void CheckTraffic(uint64_t total);

  ConnectionStatus& m_status;
  LocationState& m_locations;
  ConnectionEffects& m_effects;
  wxString m_exeFolder;
  wxString m_userFolder;
  bool m_upScriptWritten = false;
  const wxString* m_password = nullptr;
  EngineFiles m_files;

  long m_enginePid = 0;
  bool m_testingLaunch = false;
  uint64_t m_lastAlertLevel = 0;
  uint32_t m_tickCounter = 11;
  TrafficAlertSettings m_alert;
  bool m_alertShowing = false;
};
