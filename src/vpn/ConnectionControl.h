#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include <wx/config.h>
#include <wx/string.h>

#include "service/KXLocationList.h"
#include "vpn/ConnectionPorts.h"
#include "vpn/ConnectionStatus.h"
#include "vpn/EngineLaunch.h"
#include "vpn/EngineProcess.h"
#include "vpn/HeldBlock.h"
#include "vpn/StatusMonitor.h"

class TalCountry;

// The engine's exit code when the VPN service is not there or refuses the
// user.
inline constexpr int kEngineRefusedExitCode = 5;
// The engine on Windows found no tunnel adapter driver.
inline constexpr int kEngineNoDriverExitCode = 10;

// The user's VPN connection: starting the engine, following its status file,
// handling its end with retries, the user's choice of location and the
// traffic alert. Main thread only.
class ConnectionControl {
public:
  struct Ports {
    EngineProcessPort& engines;
    ConnectionView& view;
    LoginTrigger& login;
    Clock& clock;
  };
  // settings: read for the proxy, the traffic alert and the recent
  // locations, written for the location counter and the recent list.
  ConnectionControl(ConnectionStatus& status, LocationState& locations, wxConfigBase& settings, const Ports& ports);

  // Folders end with a separator. upScriptWritten: the start-up wrote the
  // engine's up script.
  void SetFolders(const wxString& exeFolder, const wxString& userFolder, bool upScriptWritten);
  // The password of the last successful sign-in, for the credentials file.
  void SetPassword(const wxString* password) { m_password = password; }

  bool SetConnectionState(ConnectionState state);
  void LogConnectionTime();
  void DisconnectVPN(bool resetRetries, bool updateTray);
  // True when a change is to be announced (the tray's balloon).
  bool PollVPNStatus();

  // Starts the engine for host and port; the process id, 0 when it did not
  // start (an unusable host or port, or the system refused). forApplication:
  // the user's connection rather than a trial. A trial engine's end goes to
  // trialEnd until the trial is released, never to the user's connection.
  long LaunchVPNProcess(const wxString& host, const wxString& port, const wxString& suffix,
                        const wxString& extraOptions, bool forApplication, EngineEndHandler trialEnd = {});
  // The network test lets go of its trial engine: its end is then only
  // logged.
  void ReleaseTrialEngine() { m_trialEnd = nullptr; }
  // The trial engine has not ended yet.
  bool TrialEngineRunning() const { return m_trialPid != 0; }

  // The user's engine ended with the exit code the system reported.
  void OnEngineEnded(long pid, int exitCode);
  // exitCode is the low byte of the process's code, as a signed byte.
  void ProcessVPNExit(int exitCode, long pid);
  void OnTrialEngineEnded(long pid, int exitCode);

  void ConnectToVPN(TalCountry* country);
  // A second of the pause before the next step after an engine's unexpected
  // end (Clock::StartPauseTicks); the step runs once the pause is over.
  void OnPauseTick();
  // The next attempt of a connection waits for the pause to end.
  bool RetryPending() const { return m_pause.step == PauseStep::Connect; }
  // Drops what the pause was to be followed by: the program closes.
  void CancelPause();
  void ApplyProxySelection(int eventId);
  // After the start-up sign-in: reconnects the most recent location when the
  // user asked for that.
  void RestoreLastLocation();

  TalCountry* CurrentCountry() const { return m_locations.current; }
  const ConnectionStatus& Status() const { return m_status; }
  // The tunnel's byte counts as the engine last reported them: received
  // (in) and sent (out); zero without a running engine.
  uint64_t BytesIn() const { return m_bytesIn; }
  uint64_t BytesOut() const { return m_bytesOut; }
  // The engine's status file of the user's connection.
  const wxString& StatusFilePath() const { return m_files.status; }
  long EnginePid() const { return m_enginePid; }

  // Removes the engine's credentials files: at every engine end, and at the
  // start and end of the program (a crash may have left them).
  void RemoveCredentialsFiles();

  // The kill switch the service holds for this user without a tunnel: asked
  // at start-up; lifted at the user's word; a connection with the kill
  // switch on takes it over.
  void CheckHeldBlock();
  void LiftHeldBlock();
  bool TrafficBlocked() const { return m_heldBlock == HeldBlock::Blocking || m_heldBlock == HeldBlock::AlwaysOn; }
  // The block is the user's to lift (not the machine's rule).
  bool BlockLiftable() const { return m_heldBlock == HeldBlock::Blocking; }
  bool AlwaysOnRequired() const { return m_heldBlock == HeldBlock::AlwaysOn; }
  // Asks the service to always require the VPN on this computer, or no
  // longer (an administrator's consent is asked for); when it is on, the
  // servers to let out are named at once. False with the text for the user
  // when it did not change.
  bool ChangeAlwaysOnRequired(bool on, bool forwardedFree, wxString* error);
  // While the VPN is always required, names the servers of the installed
  // list and the sign-in's servers to the service, so that they stay
  // reachable while no tunnel runs; with the kill switch on, so that the
  // sign-in gets out while a block is held for the user.
  void ReportAlwaysOnServers();

private:
  // What follows the pause after an engine's unexpected end.
  enum class PauseStep { None, Connect, Relogin };
  struct Pause {
    PauseStep step = PauseStep::None;
    TalCountry* country = nullptr;
    int secondsLeft = 0;
  };
  void BeginPause(PauseStep step, TalCountry* country);
  // Ends the pause without its step; what it was to be followed by.
  PauseStep EndPause();
  void Relogin();
  bool Announce(bool changed) const;
  void SetCurrentCountry(TalCountry* country);
  void CheckTraffic(uint64_t total);

  ConnectionStatus& m_status;
  LocationState& m_locations;
  wxConfigBase& m_settings;
  EngineProcessPort& m_engines;
  ConnectionView& m_view;
  LoginTrigger& m_login;
  Clock& m_clock;
  wxString m_exeFolder;
  HeldBlock m_heldBlock = HeldBlock::Unknown;
  wxString m_userFolder;
  bool m_upScriptWritten = false;
  const wxString* m_password = nullptr;
  EngineFiles m_files;
  // The credentials file of the last trial engine.
  wxString m_trialCredentials;

  long m_enginePid = 0;
  // The location the running engine was started for; cleared when the user
  // disconnects or picks another one.
  wxString m_attemptLocation;
  bool m_testingLaunch = false;
  long m_trialPid = 0;
  EngineEndHandler m_trialEnd;
  uint64_t m_lastAlertLevel = 0;
  uint64_t m_bytesIn = 0;
  uint64_t m_bytesOut = 0;
  uint32_t m_tickCounter = 11;
  TrafficAlertSettings m_alert;
  bool m_alertShowing = false;
  // The user was told the tunnel's DNS could not be set.
  bool m_dnsWarned = false;
  Pause m_pause;
};
