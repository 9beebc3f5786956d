/*
 * Drives the VPN connection from a picked location to a running engine process and on through its
 * end, with retries, pauses and a new sign-in. ConnectToVPN starts an engine, PollVPNStatus turns
 * its status file into states, and ProcessVPNExit decides from the exit code, the current location
 * and the retry count what follows. A location picked while another is busy is left in
 * m_locations.current, and the old engine's end starts it. m_enginePid is 0 while no engine of the
 * user is followed; trial engines report to a handler of their own. What the tunnel service blocks
 * without a tunnel is tracked beside this in m_heldBlock.
 */
#include "vpn/ConnectionControl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <wx/defs.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "base/AppState.h"
#include "base/KXAssert.h"
#include "base/KXLog.h"
#include "base/KXMessage.h"
#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/KXMiscFunctions.h"
#include "platform/Browser.h"
#include "service/ServiceUrls.h"
#include "service/TalLocation.h"
#include "vpn/AlwaysOn.h"
#include "vpn/HeldBlock.h"
#include "vpn/KXExitEvent.h"
#include "vpn/KXRecentConnections.h"

namespace {

constexpr long kNoticeStyle = wxOK | wxICON_INFORMATION;
constexpr uint32_t kRetryLimit = 3;
// Between an engine's unexpected end and the next step.
constexpr int kPauseSeconds = 5;

bool ShutdownBegun() {
  return kx::AppState::Get().IsClosing() || !kx::AppState::Get().IsRunning();
}

} // namespace

ConnectionControl::ConnectionControl(ConnectionStatus& status, LocationState& locations, wxConfigBase& settings,
                                     const Ports& ports)
    : m_status(status), m_locations(locations), m_settings(settings), m_engines(ports.engines), m_view(ports.view),
      m_login(ports.login), m_clock(ports.clock) {}

void ConnectionControl::SetFolders(const wxString& exeFolder, const wxString& userFolder, bool upScriptWritten) {
  m_exeFolder = exeFolder;
  m_userFolder = userFolder;
  m_upScriptWritten = upScriptWritten;
  m_files = EngineFiles::In(userFolder);
}

void ConnectionControl::SetCurrentCountry(TalCountry* country) {
  m_locations.current = country;
}

// Returns whether the state changed, which callers pass on to Announce. The current location goes
// into the change, so it must be set or cleared before this call.
bool ConnectionControl::SetConnectionState(ConnectionState state) {
  ConnectionStatus::Change change = m_status.Set(state, m_clock.Now(), m_locations.current);
  if (!change.changed)
    return false;
  if (!change.connectionTimeLine.empty())
    LogNotice(change.connectionTimeLine, kNoticeStyle);
  if (change.imagesChanged)
    m_view.TrayImagesChanged(change);
  LogNotice(change.statusText, kNoticeStyle);
  return true;
}

void ConnectionControl::LogConnectionTime() {
  const wxString line = m_status.TakeConnectionTime(m_clock.Now());
  if (!line.empty())
    LogNotice(line, kNoticeStyle);
}

// Lets go of the user's engine without waiting for it: the pid is forgotten here, and the end
// arrives later in ProcessVPNExit, which sets Disconnected unless another location is queued.
// ProcessVPNExit itself passes false for resetRetries, so that the count survives to the next
// attempt. The current location is cleared, so a caller that wants another one next must set it
// afterwards.
void ConnectionControl::DisconnectVPN(bool resetRetries, bool updateTray) {
  // A retry waiting for its pause has no engine whose end would move the
  // state on: it is cancelled, and the connection is down at once.
  const bool retryCancelled = m_pause.step == PauseStep::Connect && EndPause() == PauseStep::Connect;
  if (retryCancelled)
    LogMessage("The retry waiting for its pause is cancelled.\n");
  if (resetRetries) {
    m_status.retryCount = 0;
    m_status.reconnecting = false;
    m_dnsWarned = false;
  }
  SetCurrentCountry(nullptr);
  m_view.SetMonitoring(false);
  // Already past the limit of 10, so the next poll reads the traffic alert settings at once (12 >=
  // 10) instead of some polls later.
  m_tickCounter = 11;
  m_lastAlertLevel = 0;
  m_bytesIn = m_bytesOut = 0;
  RotateStatusFile(m_files);
  // ProcessVPNExit zeroes the pid before it calls, so this part is skipped for an engine that has
  // ended: a stop request raised then would have nothing to stop and would meet the next engine.
  if (m_enginePid != 0) {
    LogConnectionTime();
    m_engines.Detach(m_enginePid);
    SignalExitEvent();
    m_enginePid = 0;
  }
  // With no attempt name, ProcessVPNExit takes a location set after this for a different one, even
  // when the user picked the same one again. It then connects afresh instead of counting a retry.
  m_attemptLocation.clear();
  m_status.locationName = "Default";
  const bool changed = SetConnectionState(retryCancelled && m_enginePid == 0 ? Disconnected : ShuttingDown);
  m_view.UpdateTray(updateTray ? Announce(changed) : false);
}

void ConnectionControl::RemoveCredentialsFiles() {
  wxLogNull quiet;
  // This runs at several points of an engine's life, so the files may be gone already. The trial's
  // path is empty until a trial has used a file of its own.
  for (const wxString& path : {m_files.credentials, m_files.oldCredentials, m_trialCredentials})
    if (!path.empty() && wxFileExists(path))
      wxRemoveFile(path);
}

// Applies the states read from the engine's status file, then checks the traffic of both
// directions together: 300 bytes read and 700 written are checked as 1000, and without a file the
// total is 0. The check comes last and may itself disconnect. The result says whether the change
// should be announced.
bool ConnectionControl::PollVPNStatus() {
  bool changed = false;
  uint64_t total = 0;
  if (wxFileExists(m_files.status)) {
    if (std::optional<wxString> text = ReadEngineStatusFile(m_files.status)) {
      const EngineStatusReading reading = ParseEngineStatus(*text);
      total = reading.bytesRead + reading.bytesWritten;
      // The engine reads what the user sends from the tunnel's device and
      // writes what arrives into it.
      m_bytesOut = reading.bytesRead;
      m_bytesIn = reading.bytesWritten;
      if (!m_dnsWarned &&
          std::find(reading.warnings.begin(), reading.warnings.end(), "dns-not-set") != reading.warnings.end()) {
        // Once for the user's connection, not again at each retry.
        m_dnsWarned = true;
        LogMessage("The tunnel service could not set the tunnel's DNS: names are resolved outside it.\n");
        m_view.Notify(wxString(KX_PRODUCT_NAME),
                      _("DNS could not be set for the tunnel: names are resolved outside it"));
      }
      for (const wxString& state : reading.states) {
        // The engine has read its credentials by now.
        RemoveCredentialsFiles();
        if (state == "EXITING") {
          // A tunnel that was up ends by itself: what follows is the
          // reconnection, announced once the tunnel is back.
          if (m_status.connectedOnce && m_locations.current && !m_status.reconnecting) {
            LogMessage("The tunnel was up - connecting again without announcing each step.\n");
            m_status.reconnecting = true;
          }
          m_status.ClearProgress();
          changed = SetConnectionState(ShuttingDown);
        } else if (std::optional<wxString> progress = ProgressTextForState(state)) {
          m_status.progressText = *progress;
          changed = SetConnectionState(Connecting);
        } else if (state == "CONNECTED") {
          m_status.ClearProgress();
          // Tested before the state is set: a later poll that still reads CONNECTED finds the
          // state Connected and does not add the location again.
          if (m_status.State() != Connected && m_locations.current)
            AddRecentConnection(m_settings, m_locations.current->key);
          changed = SetConnectionState(Connected);
        }
      }
    }
  } else if (m_status.State() != Connecting) {
    // A missing file means that no engine is reporting. While Connecting it is no such sign, as
    // the engine may not have written the file yet.
    m_status.ClearProgress();
    changed = SetConnectionState(Disconnected);
  }

  if (++m_tickCounter >= 10) {
    m_tickCounter = 0;
    m_alert = ReadTrafficAlertSettings(m_settings);
  }
  CheckTraffic(total);
  return Announce(changed);
}

// During a reconnection the states are still set and logged, but the user is not told of them.
bool ConnectionControl::Announce(bool changed) const {
  return changed && !m_status.reconnecting;
}

void ConnectionControl::CheckTraffic(uint64_t total) {
  const wxString formatted = FormatByteCount(total);
  switch (DecideTrafficAlert(total, m_lastAlertLevel, m_alert, m_alertShowing)) {
  case TrafficAlertStep::None:
    break;
  case TrafficAlertStep::Disconnect:
    DisconnectVPN(true, true);
    break;
  case TrafficAlertStep::LogOnly:
    LogNotice(wxString("An alert was skipped due to the user selecting \"Do nothing\": the user is now at ") +
                  formatted,
              kNoticeStyle);
    break;
  case TrafficAlertStep::Skipped:
    LogNotice(wxString("An alert was skipped due to there being a previous dialog showing: the user is now at ") +
                  formatted,
              kNoticeStyle);
    break;
  case TrafficAlertStep::Ask: {
    // Set before the question, since polls may go on while it is open. They hand this flag to
    // DecideTrafficAlert, which can then skip a second question.
    m_alertShowing = true;
    const wxString title = wxString(KX_PRODUCT_NAME) + _(" usage warning");
    const wxString message = _("You have sent ") + formatted + _(" over the ") + KX_COMPANY_NAME +
                             _(" VPN in this session.\n\nDo you wish to continue using this VPN session?");
    if (m_view.AskTrafficAlert(title, message) != wxID_YES)
      DisconnectVPN(true, true);
    m_alertShowing = false;
    break;
  }
  }
}

// Starts an engine for the user (forApplication) or for a trial and returns its pid, or 0 when it
// was not started. The checks that return 0 early call no end handler, so the caller must deal
// with that failure itself, as ConnectToVPN does. The two kinds differ in the handler their end
// goes to.
long ConnectionControl::LaunchVPNProcess(const wxString& host, const wxString& port, const wxString& suffix,
                                         const wxString& extraOptions, bool forApplication, EngineEndHandler trialEnd) {
  if (ShutdownBegun()) {
    LogMessage("Not starting the VPN engine: the program is closing.\n");
    return 0;
  }
  wxString reason;
  if (!CheckServerAddress(host, port, &reason)) {
    LogMessage("Not starting the VPN engine: %s.\n", static_cast<const char*>(reason.utf8_str()));
    return 0;
  }
  // Not fatal: the engine is started all the same. errno is copied first because formatting and
  // logging could change it.
  if (!CreateExitEvent()) {
    const int error = errno;
    LogNotice(
        wxString::Format("Unable to create exit event, SorvaneVPNBrevon may not shutdown properly. (Error %i)", error),
        kNoticeStyle);
  }
  const EngineLaunchRequest request =
      MakeLaunchRequest(m_settings, m_exeFolder, m_userFolder, host, port, suffix, extraOptions, m_upScriptWritten);
  PrepareEngineFiles(request.files);
  // A trial may write its credentials to a path of its own. It is remembered before the file is
  // written, so that RemoveCredentialsFiles also finds what a failed write left.
  if (request.files.credentials != m_files.credentials)
    m_trialCredentials = request.files.credentials;
  if (!WriteCredentialsFile(request.files.credentials, GetUserName(m_settings),
                            m_password ? *m_password : wxString())) {
    const int error = errno;
    LogMessage("Not starting the VPN engine: the credentials file %s can't be written (%s).\n",
               static_cast<const char*>(request.files.credentials.utf8_str()), strerror(error));
    RemoveCredentialsFiles();
    return 0;
  }
  m_testingLaunch = !forApplication;
  LogMessage("Executing: \"%s\"\n", static_cast<const char*>(EngineCommandLineText(request).utf8_str()));
  if (forApplication)
    return m_engines.Start(BuildEngineArguments(request),
                           [this](long pid, int exitCode) { OnEngineEnded(pid, exitCode); });
  const long pid = m_engines.Start(BuildEngineArguments(request),
                                   [this](long ended, int exitCode) { OnTrialEngineEnded(ended, exitCode); });
  // A trial that did not start leaves no pid and no handler behind; its caller learns of it from
  // the 0.
  if (pid != 0) {
    m_trialPid = pid;
    m_trialEnd = std::move(trialEnd);
  }
  return pid;
}

void ConnectionControl::OnTrialEngineEnded(long pid, int exitCode) {
  RemoveCredentialsFiles();
  LogNotice(wxString::Format("The VPN process %li terminated with result %li.", pid, static_cast<long>(exitCode)),
            kNoticeStyle);
  if (pid == m_trialPid)
    m_trialPid = 0;
  m_testingLaunch = false;
  // The handler is moved out and the member cleared before the call, because the handler may start
  // the next trial, which stores its own. Clearing afterwards would wipe that one. The pid and the
  // testing flag are reset above for the same reason.
  if (EngineEndHandler handler = std::move(m_trialEnd)) {
    m_trialEnd = nullptr;
    handler(pid, exitCode);
    return;
  }
  // A trial that outlived its task (it reached CONNECTED, or the run ended):
  // the user's connection never hears of it. Its stop request is withdrawn,
  // or the next engine of the user would stop at once.
  LogMessage("Testing VPN - ignore exit.\n");
  if (m_enginePid == 0)
    ResetExitEvent();
}

void ConnectionControl::OnEngineEnded(long pid, int exitCode) {
  // An engine that ended before its first state never had its credentials
  // file removed.
  RemoveCredentialsFiles();
  LogNotice(wxString::Format("The VPN process %li terminated with result %li - calling ProcessVPNExit.", pid,
                             static_cast<long>(exitCode)),
            kNoticeStyle);
  // The low byte is read as a signed number: 255 becomes -1, while 1 stays 1. The exit code
  // constants are compared with this form.
  ProcessVPNExit(static_cast<int8_t>(exitCode & 0xff), pid);
}

// Three ways lead on from here. A current location other than the attempt's is connected to, the
// same one is tried again until the retries run out, and with none the connection stays down. The
// state is settled before the next step is chosen, because that step sets a state of its own.
void ConnectionControl::ProcessVPNExit(int exitCode, long pid) {
  LogNotice(wxString::Format("The VPN process %li ended with return code: %li.", pid, static_cast<long>(exitCode)),
            kNoticeStyle);
  if (m_testingLaunch) {
    LogMessage("Testing VPN - ignore exit.\n");
    m_testingLaunch = false;
    return;
  }
  ResetExitEvent();
  if (!kx::AppState::Get().IsRunning() || kx::AppState::Get().IsClosing()) {
    LogMessage("App is not running - ignoring exit event from process.\n");
    return;
  }

  // Kept in a local: DisconnectVPN below clears the current location, and the choice of the next
  // step still needs it.
  TalCountry* const country = m_locations.current;
  // The location of the attempt that ended, not the shown name: the engine's
  // last state (EXITING) may have been shown already, which resets that.
  const bool same = country && !m_attemptLocation.empty() && country->name == m_attemptLocation;
  bool failedForGood = false;
  if (same && m_status.connectedOnce && !m_status.reconnecting) {
    // Up until now (the network changed, the system slept, the server went
    // away): connect again without a notification for every step.
    LogMessage("The tunnel was up - connecting again without announcing each step.\n");
    m_status.reconnecting = true;
  }

  // No adapter driver: trying again cannot help, and neither can a new
  // sign-in. Said once, with what to install.
  if (exitCode == kEngineNoDriverExitCode && same) {
    const wxString text = _("No tunnel driver is installed. Install TAP-Windows6 "
                            "(https://build.openvpn.net/downloads/releases/) or wintun (https://www.wintun.net/), "
                            "then connect again.");
    LogMessage("%s\n", static_cast<const char*>(text.utf8_str()));
    if (m_enginePid == pid) {
      m_enginePid = 0;
      DisconnectVPN(false, true);
    }
    m_status.reconnecting = false;
    m_status.progressText.clear();
    m_status.lastError = "no tunnel driver";
    m_status.retryCount = 0;
    // DisconnectVPN left the state at ShuttingDown. This engine has already ended, so nothing else
    // would move it on to Disconnected.
    const bool changed = SetConnectionState(Disconnected);
    m_view.UpdateTray(Announce(changed));
    m_view.Notify(wxString(KX_PRODUCT_NAME) + _(" can't connect"), text);
    return;
  }

  if (!m_status.connectedOnce && same && m_status.retryCount != 0) {
    LogMessage("VPN failed to connect and is same - testing retries.\n");
    // The count goes up further down, so it still holds the failures before this one. With a limit
    // of 3, the first failure finds 0 and skips this branch, the second finds 1 (1 + 1 < 3) and
    // shows "retry 1", and the third finds 2 (2 + 1 >= 3) and is final.
    if (m_status.retryCount + 1 >= kRetryLimit) {
      LogMessage("All connection retries failed.\n");
      failedForGood = true;
      m_status.progressText = "connection failed";
      m_status.lastError = "connection failed";
      m_view.SetReloginCounter(300);
    } else {
      LogMessage("Next retry queued.\n");
      m_status.progressText = wxString::Format("retry %li", static_cast<long>(m_status.retryCount));
    }
  } else {
    LogMessage("Clearing extra status.\n");
    m_status.progressText.clear();
  }

  if (m_enginePid != 0) {
    LogMessage("Testing for process disconnect.\n");
    // The end may come from an engine that was let go earlier. Its pid does not match then, and
    // the newer engine stays followed; the state is left alone below too, as m_enginePid is not 0.
    if (m_enginePid == pid) {
      LogMessage("Same pid - process disconnection.\n");
      m_enginePid = 0;
      DisconnectVPN(false, !country || same);
    }
  }

  // With a different location queued this is skipped: its own attempt sets the next state, and the
  // user sees no Disconnected in between.
  if (m_enginePid == 0 && (!country || same)) {
    LogMessage("Set disconnected status from process check.\n");
    if (failedForGood)
      m_status.reconnecting = false;
    const bool changed = SetConnectionState(Disconnected);
    m_view.UpdateTray(Announce(changed));
  }

  // The count is still 0 at the first attempt and goes up below, so the same refusal at a retry
  // does not notify again.
  if (exitCode == kEngineRefusedExitCode && m_status.retryCount == 0) {
    // Nothing the user can fix by trying again: say once what to do.
    const wxString text = wxString(_("The VPN service refused this user. Ask the administrator to add you to the "
                                     "\"sorvanevpn\" group (or to allow ")) +
                          KX_PRODUCT_NAME + _(" in polkit), then log in again.");
    LogMessage("%s\n", static_cast<const char*>(text.utf8_str()));
    m_status.lastError = "the VPN service refused this user";
    m_view.Notify(wxString(KX_PRODUCT_NAME) + _(" can't connect"), text);
  }
  if (exitCode != 0) {
    LogNotice(wxString::Format(_("The VPN process %li ended unexpectedly with return code: %li. If this happens "
                                 "regularly, please contact "),
                               pid, static_cast<long>(exitCode)) +
                  KX_COMPANY_NAME + _("'s support."),
              kNoticeStyle);
    kx::AppState::Get().SetExitStatus(kx::kExitErrorShown);
  }
  // After an unexpected end the next step waits: a timer, not a sleep, so
  // the tray and the command line go on answering meanwhile.
  const bool pause = exitCode != 0;

  // The usual way here is a location picked while another was busy: ApplyProxySelection let the
  // old engine go and set the new location. An engine that stopped with 0 is followed by the new
  // attempt at once, another code by the pause first.
  if (country && !same) {
    LogMessage("A different country is queued on process exit - connect to it.\n");
    if (pause)
      BeginPause(PauseStep::Connect, country);
    else
      ConnectToVPN(country);
    return;
  }
  if (country && same) {
    // Counts the attempt that just ended. After the first and second failure this gives 1 and 2,
    // and the location is tried again; after the third it gives 3, and a new sign-in follows
    // instead.
    ++m_status.retryCount;
    if (m_status.retryCount < kRetryLimit) {
      LogMessage("A different country is queued on process exit - connect to it.\n");
      if (pause)
        BeginPause(PauseStep::Connect, country);
      else
        ConnectToVPN(country);
      return;
    }
    LogMessage("Refetching list due to retries failure.\n");
    if (pause)
      BeginPause(PauseStep::Relogin, nullptr);
    else
      Relogin();
  }
  LogMessage("Resetting retries.\n");
  // Reached with no location to connect to, and also after the retries ran out, so that a
  // connection made after the new sign-in starts again from 0.
  m_status.retryCount = 0;
}

void ConnectionControl::Relogin() {
  if (m_login.DoDefaultLogin(false, true, false) == LoginRefused) {
    LogMessage("Default auto-login failed, raising login dialog.\n");
    m_login.PostLoginCommand();
  }
}

// For Connect the country must not be null, as its name is shown during the pause; Relogin passes
// null. The pointer is held until the pause ends, so the location must live at least that long.
void ConnectionControl::BeginPause(PauseStep step, TalCountry* country) {
  m_pause = {step, country, kPauseSeconds};
  LogMessage("Waiting %i seconds before the next step.\n", kPauseSeconds);
  if (step == PauseStep::Connect) {
    // What the next attempt shows, with the seconds until it starts: the
    // tray and the command line see a connection under way.
    SetCurrentCountry(country);
    m_status.locationName = country->name;
    m_status.retryIn = kPauseSeconds;
    SetConnectionState(Connecting);
    m_view.UpdateTray(false);
  }
  m_clock.StartPauseTicks();
}

// Returns the step that was waiting, None if there was none, so that callers can tell whether they
// cancelled something.
ConnectionControl::PauseStep ConnectionControl::EndPause() {
  const PauseStep step = m_pause.step;
  if (step != PauseStep::None)
    m_clock.StopPauseTicks();
  m_pause = {};
  m_status.retryIn = 0;
  return step;
}

void ConnectionControl::CancelPause() {
  if (EndPause() != PauseStep::None)
    LogMessage("The step after the pause is dropped: the program is closing.\n");
}

void ConnectionControl::OnPauseTick() {
  if (m_pause.step == PauseStep::None) {
    m_clock.StopPauseTicks();
    return;
  }
  if (ShutdownBegun()) {
    CancelPause();
    return;
  }
  // From 5, four ticks leave 4, 3, 2 and 1 to show, and the fifth reaches 0 and runs the step.
  if (--m_pause.secondsLeft > 0) {
    if (m_pause.step == PauseStep::Connect) {
      m_status.retryIn = m_pause.secondsLeft;
      // The countdown is shown, not logged.
      const ConnectionStatus::Change change = m_status.Set(Connecting, m_clock.Now(), m_locations.current);
      if (change.imagesChanged)
        m_view.TrayImagesChanged(change);
      m_view.UpdateTray(false);
    }
    return;
  }
  // Copied out first, as EndPause clears m_pause. The pause is over before the step runs, because
  // the step may lead to a new pause, which ending this one afterwards would wipe.
  TalCountry* const country = m_pause.country;
  const PauseStep step = EndPause();
  if (step == PauseStep::Connect)
    ConnectToVPN(country);
  else
    Relogin();
}

void ConnectionControl::CheckHeldBlock() {
#ifdef _WIN32
  // The question is the Linux service's: on Windows nothing holds a block.
  m_heldBlock = HeldBlock::Open;
  return;
#endif
  // Nothing new is asked of a helper once the program closes.
  if (ShutdownBegun())
    return;
  // The false only asks what is held; LiftHeldBlock passes true to have the block lifted.
  const HeldBlock answer = AskHeldBlock(m_exeFolder + kEngineProgramName, false);
  // The loop turned while the question ran: the program may be closing.
  if (ShutdownBegun())
    return;
  m_heldBlock = answer;
  if (m_heldBlock == HeldBlock::Blocking)
    LogMessage("The tunnel service blocks traffic outside the VPN for this user: the kill switch of an earlier run "
               "is held.\n");
  else if (m_heldBlock == HeldBlock::AlwaysOn)
    LogMessage("This computer always requires the VPN: traffic outside it is blocked.\n");
  m_view.UpdateTray(false);
  // A sign-in that ended while the question ran did not know the VPN is
  // always required: the list's servers are named now.
  const TalRegion& root = m_locations.tree.Root();
  // An empty tree has no servers to name, so nothing is reported then.
  if (m_heldBlock == HeldBlock::AlwaysOn && (!root.countries.empty() || !root.subRegions.empty()))
    ReportAlwaysOnServers();
}

// True only when the state afterwards is the one asked for. Unknown counts as a failure both for
// turning on and for turning off.
bool ConnectionControl::ChangeAlwaysOnRequired(bool on, bool forwardedFree, wxString* error) {
  if (ShutdownBegun()) {
    if (error)
      *error = _("The program is closing.");
    return false;
  }
  const wxString engine = m_exeFolder + kEngineProgramName;
  // The list first: the rules that come with "on" already let the sign-in
  // and the servers out.
  if (on)
    ReportAlwaysOnAllowList(engine, AlwaysOnAllowList(ApiBaseUrl(), SsoBaseUrl(), m_locations.tree.Root()));
  const AlwaysOnState state = ChangeAlwaysOn(engine, on, forwardedFree, error);
  LogMessage("Always requiring the VPN on this computer: asked to turn it %s, it is %s.\n", on ? "on" : "off",
             state == AlwaysOnState::On    ? "on"
             : state == AlwaysOnState::Off ? "off"
                                           : "unknown");
  // Turning it off opens only an AlwaysOn block: a Blocking held by the kill switch has another
  // cause and stays. Unknown leaves the last known state as it was.
  if (state == AlwaysOnState::On)
    m_heldBlock = HeldBlock::AlwaysOn;
  else if (state == AlwaysOnState::Off && m_heldBlock == HeldBlock::AlwaysOn)
    m_heldBlock = HeldBlock::Open;
  m_view.UpdateTray(false);
  return state == (on ? AlwaysOnState::On : AlwaysOnState::Off);
}

void ConnectionControl::ReportAlwaysOnServers() {
#ifdef _WIN32
  // No service holds a block on Windows: there is nobody to tell.
  return;
#endif
  // With the kill switch too: a block held for the user lets the sign-in out.
  if ((m_heldBlock != HeldBlock::AlwaysOn && !GetBlockWithoutVpn(m_settings)) || ShutdownBegun())
    return;
  if (!ReportAlwaysOnAllowList(m_exeFolder + kEngineProgramName,
                               AlwaysOnAllowList(ApiBaseUrl(), SsoBaseUrl(), m_locations.tree.Root())))
    LogMessage("The tunnel service did not take the servers to let out while the VPN is down.\n");
}

void ConnectionControl::LiftHeldBlock() {
  if (ShutdownBegun())
    return;
  const HeldBlock after = AskHeldBlock(m_exeFolder + kEngineProgramName, true);
  LogMessage("The user lifted the kill switch held without a tunnel: %s.\n", after == HeldBlock::Open ? "traffic flows"
                                                                             : after == HeldBlock::Blocking
                                                                                 ? "still blocked"
                                                                                 : "no answer");
  // Without an answer the block may still be there, so the last known state is kept.
  if (after != HeldBlock::Unknown)
    m_heldBlock = after;
  m_view.UpdateTray(false);
}

// Starts a first attempt or a retry alike: the retry count is left as it is, since the callers own
// it. The country is used without a check and must not be null. Ending the pause first keeps a
// countdown still running from starting a second attempt.
void ConnectionControl::ConnectToVPN(TalCountry* country) {
  EndPause();
  m_testingLaunch = false;
  // With the kill switch on, the service gives this connection's claim what
  // it held for the user.
  if (GetBlockWithoutVpn(m_settings) && m_heldBlock != HeldBlock::AlwaysOn)
    m_heldBlock = HeldBlock::Open;
  m_status.locationName = country->name;
  m_status.ClearLastProgress();
  m_status.progressText = "10%";
  // Cleared for each attempt: ProcessVPNExit treats an end as a failed try while this is false,
  // and as a dropped tunnel once it is true.
  m_status.connectedOnce = false;
  // Stays empty until an engine runs, so that a start that fails leaves no current location
  // behind.
  SetCurrentCountry(nullptr);
  if (m_enginePid != 0) {
    ReportAssertFailure("KXMainApp", 2202, "ConnectToVPN", "0", wxString());
    m_engines.Kill(m_enginePid);
    m_enginePid = 0;
  }
  // The count is 0 at the first attempt, 1 at the second and 2 at the third, so just the last try
  // before the new sign-in logs in more detail.
  const wxString extra = m_status.retryCount > 1 ? " --verb 5" : "";
  m_lastAlertLevel = 0;
  m_bytesIn = m_bytesOut = 0;
  m_enginePid = LaunchVPNProcess(country->host, country->port, wxString(), extra, true);
  if (m_enginePid == 0) {
    // Nothing will end, so nothing would ever move the state on: leave the
    // attempt as a failed one at once.
    LogMessage("The VPN engine was not started for %s.\n", static_cast<const char*>(country->name.utf8_str()));
    m_status.retryCount = 0;
    m_status.progressText = "connection failed";
    m_status.lastError = "the VPN engine did not start";
    const bool changed = SetConnectionState(Disconnected);
    m_view.UpdateTray(Announce(changed));
    return;
  }
  SetCurrentCountry(country);
  // Set together with the current location: ProcessVPNExit compares the two names to tell a retry
  // from a newly picked location.
  m_attemptLocation = country->name;
  const bool changed = SetConnectionState(Connecting);
  m_view.UpdateTray(Announce(changed));
  m_view.SetMonitoring(true);
}

// Carries out a pick from the menu: a disconnect, a web address to open or a location to connect
// to. It is the user's own choice, so retries and a silent reconnection from before are forgotten
// first.
void ConnectionControl::ApplyProxySelection(int eventId) {
  m_status.retryCount = 0;
  m_status.reconnecting = false;
  LogMessage("Selected event id %i\n", eventId);
  if (eventId == TAL_CountryBase) {
    DisconnectVPN(true, true);
    return;
  }
  TalCountry* country = FindLocationByEventId(m_locations.tree.Root(), eventId);
  if (!country) {
    ReportAssertFailure("KXMainApp", 1831, "ApplyProxySelection", "0", wxString());
    return;
  }
  if (country->host.StartsWith("http")) {
    if (platform::IsWebAddress(std::string(country->host.utf8_str())))
      m_view.OpenUrl(country->host);
    else
      LogMessage("Not opening \"%s\": only http and https addresses are opened.\n",
                 static_cast<const char*>(country->host.utf8_str()));
    return;
  }
  // While a retry waits for its pause no engine runs: nothing to wait for.
  if (IsBusy(m_status.State()) && !(RetryPending() && m_enginePid == 0)) {
    // The old engine has to end before the new one starts. The location is set after
    // DisconnectVPN, which clears it, and ProcessVPNExit connects to it when the end arrives.
    DisconnectVPN(true, false);
    SetCurrentCountry(country);
  } else {
    ConnectToVPN(country);
  }
  // Counts connections started or queued; a disconnect, an unknown id and a web address have
  // returned above.
  WriteSettingLong(m_settings, kx::key::LocationCount, ReadSettingLong(m_settings, kx::key::LocationCount, 0) + 1);
  FlushSettings(m_settings);
}

void ConnectionControl::RestoreLastLocation() {
  // Off unless the setting says "Yes". Keeping 0 recent connections turns it off too, as there is
  // then no last location to go back to.
  if (ReadSetting(m_settings, kx::key::AutoRestoreProxy, "No") != "Yes" ||
      ClampRecentConnections(ReadSettingLong(m_settings, kx::key::MaxRecentConnections, 5)) == 0)
    return;
  const wxString key = MostRecentConnectionKey(m_settings);
  if (key.empty())
    return;
  // A remembered location that is no longer in the list is passed over, and nothing is connected.
  if (TalCountry* country = FindLocationByKey(m_locations.tree.Root(), key))
    ConnectToVPN(country);
}
