/*
 * Drives one ConnectionControl through picks, engine ends, retries, pauses and shutdown, without
 * starting a real VPN engine. A recording object stands in for the process launcher, tray, sign-in
 * and clock, while the engine's reports come from a status file that the tests write into a
 * temporary user folder. A typical run picks a location, writes a state, polls it, ends the
 * recorded pid and then ticks through the pause, checking the shared ConnectionStatus and the
 * recorded calls after the steps. The program state is a singleton shared by the tests, so the
 * fixture resets it before each one. Further tests cover the list of recent connections and, off
 * Windows, the questions put to the engine program through a shell script.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <wx/defs.h>
#include <wx/filefn.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "../service/ScopedEnvironment.h"
#include "TestHelpers.h"
#include "base/AppState.h"
#include "base/KXSettings.h"
#include "platform/NamedEvent.h"
#include "service/TalLocation.h"
#include "vpn/ConnectionControl.h"
#include "vpn/EngineLaunch.h"
#include "vpn/KXExitEvent.h"
#include "vpn/KXRecentConnections.h"
#include "vpn/TrayMenuModel.h"

namespace {

// Ids from 6001 in document order: Germany 6001, France 6002, Sign up 6003,
// Broken 6004, Spaced 6005, Gopher 6006.
const char* kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<kestrum key="0" name="Sorvane">
  <region key="100" name="Europe">
    <proxy key="101" flag="DE" location="Germany" host="198.18.1.1" port="1194" available="1"/>
    <proxy key="102" flag="FR" location="France" host="198.18.1.2" port="1194" available="1"/>
    <proxy key="900" flag="US" location="Sign up" host="https://www.sorvane.example/signup" available="1"/>
    <proxy key="901" flag="XX" location="Broken" host="198.18.1.9" port="99999" available="1"/>
    <proxy key="902" flag="XX" location="Spaced" host="h.example --up /tmp/evil" port="1194" available="1"/>
    <proxy key="903" flag="XX" location="Gopher" host="httpgopher.example" port="70" available="1"/>
  </region>
</kestrum>)";

// Records what the connection asks of the program, through all its ports.
class RecordingEffects : public EngineProcessPort, public ConnectionView, public LoginTrigger, public Clock {
public:
  // Notes the launch before it may refuse, so a refused start still shows up in launches. A return
  // of 0 means that no engine runs; accepted starts get pids counting up from 4000.
  long Start(const std::vector<wxString>& args, EngineEndHandler onEnd) override {
    launches.push_back(args);
    if (refuseStart)
      return 0;
    // The handler is filed under the pid about to be returned, because End() looks it up there.
    // After a start the newest pid is therefore nextPid - 1, which the tests use for engines whose
    // pid they did not keep.
    ends[nextPid] = std::move(onEnd);
    return nextPid++;
  }
  void Kill(long pid) override { killed.push_back(pid); }
  // Detaching is merely recorded and the end handler stays in ends, so a test can still deliver
  // the end of an engine that the control has let go.
  void Detach(long pid) override { detached.push_back(pid); }
  void TrayImagesChanged(const ConnectionStatus::Change&) override { ++imageChanges; }
  void UpdateTray(bool changed) override { trayUpdates.push_back(changed); }
  void SetMonitoring(bool on) override { monitoring = on; }
  void SetReloginCounter(int ticks) override { relogin = ticks; }
  LoginResult DoDefaultLogin(bool background, bool skipCache, bool silent) override {
    logins.push_back({background, skipCache, silent});
    return loginResult;
  }
  void PostLoginCommand() override { ++loginCommands; }
  int AskTrafficAlert(const wxString& title, const wxString& message) override {
    alerts.push_back(title + "|" + message);
    // Runs while the question is still unanswered, the way a timer can fire inside a modal dialog.
    // A test uses it to poll again before the first poll has returned.
    if (duringAlert)
      duringAlert();
    return alertAnswer;
  }
  void OpenUrl(const wxString& url) override { urls.push_back(url); }
  void Notify(const wxString& title, const wxString& text) override { notices.push_back(title + "|" + text); }
  time_t Now() override { return now; }
  void StartPauseTicks() override {
    ticking = true;
    ++pauses;
  }
  void StopPauseTicks() override { ticking = false; }

  // The engine of pid ends: told to whoever started it.
  void End(long pid, int code) {
    // Ending a pid that was never started, or ending it twice, fails here because its entry is
    // gone. The assertion leaves just this function; the calling test goes on.
    auto it = ends.find(pid);
    ASSERT_NE(it, ends.end()) << "no engine " << pid;
    // The handler is copied and its entry erased before the call. The handler may start the next
    // engine, which adds to the same map, and the erase would destroy a handler that was merely
    // referred to.
    EngineEndHandler onEnd = it->second;
    ends.erase(it);
    onEnd(pid, code);
  }

  std::vector<std::vector<wxString>> launches;
  std::map<long, EngineEndHandler> ends;
  long nextPid = 4000;
  bool refuseStart = false;
  std::vector<long> killed, detached;
  int imageChanges = 0;
  std::vector<bool> trayUpdates;
  bool monitoring = false;
  // -1 is a value the tests don't expect from the control, so it shows that no sign-in countdown
  // was ever set.
  int relogin = -1;
  std::vector<std::tuple<bool, bool, bool>> logins;
  LoginResult loginResult = LoginOk;
  int loginCommands = 0;
  std::vector<wxString> alerts;
  int alertAnswer = wxID_YES;
  std::function<void()> duringAlert;
  std::vector<wxString> urls;
  std::vector<wxString> notices;
  // The pause's ticks run; how many pauses began.
  bool ticking = false;
  int pauses = 0;
  // Time stands still unless a test moves it, which makes durations exact: adding 125 must later
  // read as 2 minutes 5 seconds.
  time_t now = 100000;
};

// Builds a signed-in user with a location list, a password and an empty user folder, in the state
// Disconnected. Tests name a location in two ways: by its key in the document, as in
// Country("101"), or by its menu id, as in ApplyProxySelection(6001). Both of these mean Germany.
class ConnectionControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The runtime directory is redirected before the exit event is touched, so what is kept under
    // it belongs to this test alone. The old value comes back when env is destroyed.
    env.Set("XDG_RUNTIME_DIR", runtime.Str());
    ForgetExitEvent();
    // The state outlives a single test, so a closing flag left by an earlier one has to go.
    // Running must then be set, because the control ignores engine ends while the program is not
    // running.
    kx::AppState::Get().Reset();
    kx::AppState::Get().SetRunning(true);
    // Numbering starts from TAL_CountryBase, which is no location itself: the tests pass that id
    // to ApplyProxySelection to disconnect.
    int counter = TAL_CountryBase;
    locations.tree.Replace(ParseLocationDocument(kList, counter));
    control.SetFolders("/opt/sv/", user.Path(), false);
    control.SetPassword(&password);
    status.Set(Disconnected, 0);
  }
  void TearDown() override { ForgetExitEvent(); }

  void UseSettings(const std::string& text) { config.Replace(text); }
  TalCountry* Country(const char* key) { return FindLocationByKey(locations.tree.Root(), key); }
  void WriteStatus(const std::string& text) { user.Write("sorvanevpn-status.log", text); }
  bool ExitEventSignalled() {
    // Opens the event by its name on each call, so the answer reflects what the control has
    // signalled or reset since the last look.
    platform::NamedEvent event(kExitEventName);
    event.Open();
    return event.IsSignalled();
  }
  // The engine of the user's connection ends with the given code.
  void EngineEnds(int code) { fx.End(control.EnginePid(), code); }
  // The pause after an unexpected end runs its course, a second at a time;
  // how many ticks it took.
  int PauseEnds() {
    int ticks = 0;
    // The limit of 100 ticks keeps a pause that never stops from hanging the run; the caller then
    // sees 100 instead of the expected count. With no pause running the result is 0.
    while (fx.ticking && ticks < 100) {
      ++ticks;
      // The clock moves on together with the ticks, so code that compares times and code that
      // counts ticks both see one second pass.
      fx.now += 1;
      control.OnPauseTick();
    }
    return ticks;
  }
  // An unexpected end, and the pause after it.
  void EngineFails(int code) {
    EngineEnds(code);
    PauseEnds();
  }
  std::string Log() const { return log.Text(); }
  // Needs at least one recorded launch, since back() on an empty vector is undefined.
  wxString LastArg() const { return fx.launches.back().back(); }

  ScopedEnvironment env;
  TempFolder runtime;
  TempFolder user;
  TempFolder settingsFolder;
  ScopedLog log;
  TestSettings config{settingsFolder, "UserName=alice@example.org\n"};
  ConnectionStatus status;
  LocationState locations;
  RecordingEffects fx;
  // The same object fills the four ports, so one place holds the whole record. The control keeps
  // using it, which is why a test can start a new record with fx = RecordingEffects() and leave
  // the control alone. Members are built in the order of declaration, so what is passed here must
  // stay declared above.
  ConnectionControl control{status, locations, config, {fx, fx, fx, fx}};
  wxString password = "s3cret pass";
};

// Follows one connection from launch to its own end. The poll's result tells whether there is
// something to announce, which is not the same as a changed state: EXITING moves the status to
// ShuttingDown and still returns false.
TEST_F(ConnectionControlTest, ConnectStartsTheEngineAndFollowsItsStatusFile) {
  control.ConnectToVPN(Country("101"));
  ASSERT_EQ(fx.launches.size(), 1u);
  const std::vector<wxString>& args = fx.launches[0];
  EXPECT_EQ(args[0], wxString("/opt/sv/") + kEngineProgramName);
  // An option and its value are separate arguments, so the element after the name is the value.
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "--remote") + 1), "198.18.1.1");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "--port") + 1), "1194");
  EXPECT_EQ(status.State(), Connecting);
  // 10% is the progress before the engine has reported anything; AUTH raises it to 60% further
  // down.
  EXPECT_EQ(status.StatusText(), "connecting to Germany (10%)");
  EXPECT_TRUE(fx.monitoring);
  // The engine gets its credentials through a file of two lines, user name and password, each
  // ended by CR LF. The name carries a suffix that is not part of the UserName setting.
  EXPECT_EQ(ReadFile(user.Path() + "status_log.dat"), "alice@example.org_tal19\r\ns3cret pass\r\n");
  // The mode is compared just where the helper says permissions are kept; elsewhere 0600 could not
  // be read back.
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(user.Path() + "status_log.dat"), 0600);
  }
  EXPECT_NE(Log().find(std::string("Executing: \"/opt/sv/") + kEngineProgramName + " --remap-usr1 SIGTERM"),
            std::string::npos);
  EXPECT_EQ(Log().find("s3cret"), std::string::npos) << "the password never reaches the log";

  // While connecting, a status file that is not there yet changes nothing.
  EXPECT_FALSE(control.PollVPNStatus());
  EXPECT_EQ(status.State(), Connecting);

  WriteStatus("TUN/TAP read bytes,0\nTUN/TAP write bytes,0\nSTATE,AUTH\n");
  EXPECT_TRUE(control.PollVPNStatus());
  EXPECT_EQ(status.StatusText(), "connecting to Germany (60%)");
  EXPECT_FALSE(wxFileExists(user.Path() + "status_log.dat")) << "the engine has read its credentials";
  EXPECT_FALSE(control.PollVPNStatus()) << "same state, same progress: no change";

  // The state is taken as the whole rest of the line, so a known name with more text behind it
  // does not match. The poll then leaves the status as it was.
  WriteStatus("STATE,CONNECTED,SUCCESS\n");
  EXPECT_FALSE(control.PollVPNStatus()) << "a state the client does not know";
  EXPECT_EQ(status.State(), Connecting);

  WriteStatus("TUN/TAP read bytes,100\nTUN/TAP write bytes,200\nSTATE,CONNECTED\n");
  EXPECT_TRUE(control.PollVPNStatus());
  EXPECT_EQ(status.State(), Connected);
  EXPECT_EQ(status.StatusText(), "connected via Germany");
  // The engine reads what the user sends from the device, and writes into it what arrives.
  EXPECT_EQ(control.BytesOut(), 100u);
  EXPECT_EQ(control.BytesIn(), 200u);
  EXPECT_EQ(status.connectionStart, fx.now);
  EXPECT_EQ(ReadSetting(config, kx::key::RecentConnectionsKey), "101");
  // The start time is set on the first poll that sees CONNECTED. A later poll of the same state
  // must not move it, or the logged total connection time would come out too short.
  fx.now += 10;
  EXPECT_FALSE(control.PollVPNStatus());
  EXPECT_EQ(status.connectionStart, fx.now - 10);

  // The tunnel ends by itself: the tray follows, quietly, as the
  // reconnection that follows is announced only when it is back.
  WriteStatus("STATE,EXITING\n");
  EXPECT_FALSE(control.PollVPNStatus());
  EXPECT_EQ(status.State(), ShuttingDown);
  user.Write("sorvanevpn-status.log", "");
  // The file was written just before, so there is one to remove whatever the last poll did with
  // it. Its absence now ends the connection, because the state is ShuttingDown; while Connecting
  // the same absence changed nothing.
  wxRemoveFile(user.Path() + "sorvanevpn-status.log");
  EXPECT_FALSE(control.PollVPNStatus());
  EXPECT_EQ(status.StatusText(), "Using local connection");
}

// The service could not set the tunnel's DNS: the user hears of it once for
// the connection, not at every poll or retry, and again for the next one.
TEST_F(ConnectionControlTest, ATunnelWithoutItsDnsIsToldOncePerConnection) {
  const wxString text = "DNS could not be set for the tunnel: names are resolved outside it";
  auto told = [&] {
    // Notices are recorded as title, bar, text, so comparing the end finds the message whatever
    // its title.
    return std::count_if(fx.notices.begin(), fx.notices.end(), [&](const wxString& n) { return n.EndsWith(text); });
  };
  control.ConnectToVPN(Country("101"));
  WriteStatus("STATE,CONNECTED\n");
  control.PollVPNStatus();
  EXPECT_EQ(told(), 0);
  WriteStatus("STATE,CONNECTED\nWARNING,dns-not-set\n");
  control.PollVPNStatus();
  // The warning line is still in the file on this second poll; the count must stay at 1 although
  // it is read again.
  control.PollVPNStatus();
  EXPECT_EQ(told(), 1);
  // The tunnel drops and the retry's engine says it again.
  EngineFails(8);
  WriteStatus("STATE,CONNECTED\nWARNING,dns-not-set\n");
  control.PollVPNStatus();
  EXPECT_EQ(told(), 1);
  // The user's next connection is told anew.
  control.DisconnectVPN(true, true);
  control.ConnectToVPN(Country("101"));
  WriteStatus("STATE,CONNECTED\nWARNING,dns-not-set\n");
  control.PollVPNStatus();
  EXPECT_EQ(told(), 2);
}

// A disconnect has two halves. The pick signals the exit event, detaches the engine and clears the
// counts at once, with the state at ShuttingDown; the engine's own end then completes it to
// Disconnected.
TEST_F(ConnectionControlTest, UserDisconnectStopsTheEngineAndEndsLocal) {
  control.ConnectToVPN(Country("101"));
  const long pid = control.EnginePid();
  WriteStatus("STATE,CONNECTED\n");
  control.PollVPNStatus();
  // 125 seconds are 2 * 60 + 5, the "2 minutes 5 seconds" expected in the log.
  fx.now += 125;

  WriteStatus("TUN/TAP read bytes,7\nTUN/TAP write bytes,9\nSTATE,CONNECTED\n");
  control.PollVPNStatus();
  ASSERT_EQ(control.BytesIn(), 9u);
  control.ApplyProxySelection(TAL_CountryBase);
  EXPECT_EQ(status.State(), ShuttingDown);
  EXPECT_EQ(control.BytesIn() + control.BytesOut(), 0u) << "no tunnel, no counts";
  EXPECT_TRUE(ExitEventSignalled());
  // The engine is asked to stop through the exit event and its pid is handed to Detach. Its end
  // must still reach the control, which the later fx.End(pid, 0) shows.
  EXPECT_EQ(fx.detached, std::vector<long>{pid});
  EXPECT_FALSE(fx.monitoring);
  EXPECT_EQ(control.CurrentCountry(), nullptr);
  // The last status is moved aside under another name. If it stayed in place, a poll for the next
  // engine could read the old CONNECTED.
  EXPECT_TRUE(wxFileExists(user.Path() + "sorvanevpn-status.log.old.log"));
  EXPECT_NE(Log().find("Disconnected: total connection time 2 minutes 5 seconds"), std::string::npos);

  fx.End(pid, 0);
  EXPECT_EQ(status.State(), Disconnected);
  EXPECT_EQ(status.StatusText(), "Using local connection");
  // A stop request left signalled would also be seen by the next engine, which would stop right
  // after its start.
  EXPECT_FALSE(ExitEventSignalled()) << "reset for the next engine";
  EXPECT_EQ(fx.launches.size(), 1u);
  EXPECT_EQ(fx.pauses, 0);
  EXPECT_EQ(kx::AppState::Get().ExitStatus(), 0);
  EXPECT_NE(Log().find("Resetting retries."), std::string::npos);
}

TEST_F(ConnectionControlTest, ThreeFailedAttemptsThenTheListIsFetchedAgain) {
  // Started from the menu or restored after the sign-in; the poll may or may
  // not have shown the engine's last state before its end arrives.
  for (bool restored : {false, true}) {
    for (bool lastStateShown : {false, true}) {
      SCOPED_TRACE(std::string(restored ? "restored" : "picked") + (lastStateShown ? ", EXITING shown" : ""));
      // A new record per round also sets the pids back to 4000. That causes no clash, as the
      // earlier round has ended its engines.
      fx = RecordingEffects();
      // The refused sign-in matters at the end of the series: it is what makes the control raise
      // the login dialog after the silent refetch has failed.
      fx.loginResult = LoginRefused;
      // The recent key 101 is the same location as id 6001, so both ways in must give the same
      // launches, texts and counts.
      UseSettings("UserName=alice@example.org\nAutoRestoreProxy=Yes\nRecentConnectionsKey=101\n");
      kx::AppState::Get().SetExitStatus(0);
      status.retryCount = 0;
      // Ends the current attempt and sits out the pause. When the poll has already shown EXITING
      // the status is ShuttingDown before the end arrives, and the retry must follow all the same.
      auto endAttempt = [&] {
        if (lastStateShown) {
          WriteStatus("STATE,EXITING\n");
          control.PollVPNStatus();
          EXPECT_EQ(status.State(), ShuttingDown);
        }
        EngineEnds(1);
        EXPECT_EQ(PauseEnds(), 5) << "five seconds after each unexpected end";
      };
      if (restored)
        control.RestoreLastLocation();
      else
        control.ApplyProxySelection(6001);
      ASSERT_EQ(fx.launches.size(), 1u);

      endAttempt();
      EXPECT_TRUE(status.lastError.empty()) << "the series goes on";
      EXPECT_EQ(fx.launches.size(), 2u) << "second attempt";
      EXPECT_EQ(status.retryCount, 1u);
      // Three attempts make a series, so after one failure retryCount is 1 and 3 - 1 = 2 are left.
      EXPECT_EQ(status.StatusText(), "connecting to Germany (10%) (retries left: 2)");
      EXPECT_NE(LastArg(), "5");
      EXPECT_EQ(*(std::find(fx.launches[1].begin(), fx.launches[1].end(), "--remote") + 1), "198.18.1.1");

      endAttempt();
      ASSERT_EQ(fx.launches.size(), 3u) << "third attempt";
      // The third and last attempt runs with more verbose engine output, so that a failing series
      // leaves details behind. The second attempt must not have it yet.
      EXPECT_EQ(fx.launches[2][fx.launches[2].size() - 2], "--verb");
      EXPECT_EQ(LastArg(), "5");
      EXPECT_NE(Log().find("Disconnected (retry 1)"), std::string::npos);

      endAttempt();
      EXPECT_EQ(fx.launches.size(), 3u) << "no fourth attempt";
      EXPECT_EQ(status.State(), Disconnected);
      EXPECT_EQ(status.lastError, "connection failed");
      // Cleared by hand so that the next round's check for an empty error is not met with this
      // round's failure.
      status.lastError.clear();
      EXPECT_NE(Log().find("Disconnected (connection failed)"), std::string::npos);
      EXPECT_EQ(fx.relogin, 300);
      ASSERT_EQ(fx.logins.size(), 1u);
      // The flags are background, skipCache and silent. Skipping the cache is the point here: the
      // servers just tried came from the list already held, so a cached copy would bring nothing
      // new.
      EXPECT_EQ(fx.logins[0], std::make_tuple(false, true, false));
      EXPECT_EQ(fx.loginCommands, 1) << "the login dialog is raised";
      EXPECT_EQ(status.retryCount, 0u);
      // The third failure has its pause too; the sign-in waits for it although no further attempt
      // follows.
      EXPECT_EQ(fx.pauses, 3);
      EXPECT_EQ(kx::AppState::Get().ExitStatus(), kx::kExitErrorShown);
      EXPECT_NE(Log().find("Refetching list due to retries failure."), std::string::npos);
    }
  }
}

// The code is cut to its low byte and read as signed: 256 is 0x100 and leaves 0, 255 is 0xFF and
// becomes -1, and -15 has the low byte 0xF1, which reads as -15 again. Just the first counts as an
// orderly end.
TEST_F(ConnectionControlTest, ExitCodesCountByTheirLowByte) {
  const struct {
    int code;
    const char* logged;
    bool unexpected;
  } cases[] = {{256, "return code: 0.", false}, {255, "return code: -1.", true}, {-15, "return code: -15.", true}};
  for (const auto& c : cases) {
    control.ConnectToVPN(Country("102"));
    control.ApplyProxySelection(TAL_CountryBase);
    fx.pauses = 0;
    kx::AppState::Get().SetExitStatus(0);
    fx.End(fx.nextPid - 1, c.code);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.code;
    EXPECT_EQ(fx.pauses, 0) << "the user disconnected: nothing follows to wait for";
    // A bad code is noted in the program's exit status even when the user had disconnected first;
    // what the disconnect suppresses is the pause and the retry.
    EXPECT_EQ(kx::AppState::Get().ExitStatus() != 0, c.unexpected) << c.code;
    EXPECT_EQ(status.State(), Disconnected);
  }
}

// While an engine runs, a pick is a stop followed by a start. The new location becomes the current
// one at once, but its engine waits for the old one's end, so two engines never run for the user's
// connection here.
TEST_F(ConnectionControlTest, AnotherLocationPickedWhileConnectedIsQueued) {
  control.ApplyProxySelection(6001);
  const long first = control.EnginePid();
  WriteStatus("STATE,CONNECTED\n");
  control.PollVPNStatus();

  control.ApplyProxySelection(6002);
  EXPECT_EQ(status.State(), ShuttingDown);
  EXPECT_EQ(control.CurrentCountry(), Country("102"));
  EXPECT_EQ(fx.launches.size(), 1u) << "nothing starts before the old engine has ended";
  EXPECT_TRUE(ExitEventSignalled());

  fx.End(first, 0);
  ASSERT_EQ(fx.launches.size(), 2u);
  EXPECT_EQ(*(std::find(fx.launches[1].begin(), fx.launches[1].end(), "--remote") + 1), "198.18.1.2");
  EXPECT_EQ(status.StatusText(), "connecting to France (10%)");
  // Both picks are counted, one for Germany and one for France. Picks that connect nothing leave
  // the count alone.
  EXPECT_EQ(ReadSettingLong(config, kx::key::LocationCount, 0), 2);
}

TEST_F(ConnectionControlTest, ADroppedTunnelIsReconnected) {
  control.ApplyProxySelection(6001);
  WriteStatus("STATE,CONNECTED\n");
  control.PollVPNStatus();
  EngineFails(1);
  ASSERT_EQ(fx.launches.size(), 2u);
  EXPECT_EQ(status.retryCount, 1u);
  EXPECT_EQ(status.State(), Connecting);
}

// The service ends a tunnel that was up when the network changed or the
// system resumed; the user hears once that it is back, not every step.
TEST_F(ConnectionControlTest, AReconnectionIsAnnouncedOnceWhenTheTunnelIsBack) {
  control.ApplyProxySelection(6001);
  WriteStatus("STATE,CONNECTED\n");
  EXPECT_TRUE(control.PollVPNStatus()) << "the first connection is announced";
  fx.trayUpdates.clear();

  // The engine's last state may be read before its end arrives.
  WriteStatus("STATE,EXITING\n");
  EXPECT_FALSE(control.PollVPNStatus()) << "the end of a tunnel that was up starts the reconnection";
  EXPECT_EQ(status.State(), ShuttingDown);
  // Code 0 from a tunnel the user did not stop still leads to a new attempt, and it starts at
  // once. The five seconds are kept for unexpected ends.
  EngineEnds(0);
  ASSERT_EQ(fx.launches.size(), 2u);
  EXPECT_EQ(fx.pauses, 0) << "an orderly end: no pause";
  WriteStatus("STATE,WAIT\n");
  EXPECT_FALSE(control.PollVPNStatus());
  WriteStatus("STATE,AUTH\n");
  EXPECT_FALSE(control.PollVPNStatus());
  EXPECT_NE(status.StatusText().Find("(retries left: 2)"), wxNOT_FOUND) << "the tray still shows the step";
  // The tray is still updated during the reconnection, but with false, so the tooltip follows
  // without an announcement.
  EXPECT_EQ(std::count(fx.trayUpdates.begin(), fx.trayUpdates.end(), true), 0);
  WriteStatus("STATE,CONNECTED\n");
  EXPECT_TRUE(control.PollVPNStatus());
  EXPECT_EQ(status.StatusText(), "connected via Germany");

  // Reconnecting again, and every attempt fails: the failure is announced.
  fx.trayUpdates.clear();
  // Reaching CONNECTED has set the retries back, so this drop opens a fresh series: the launches
  // go from 2 to 3 and then to 4, and the third failure stops there. Without that reset the
  // earlier reconnection would count as well and the series would end at 3.
  EngineFails(8);
  EngineFails(7);
  EXPECT_EQ(fx.launches.size(), 4u);
  EngineFails(7);
  EXPECT_EQ(fx.launches.size(), 4u) << "no more attempts";
  EXPECT_EQ(status.StatusText(), "Disconnected (connection failed)");
  EXPECT_EQ(fx.trayUpdates.back(), true);
  EXPECT_EQ(std::count(fx.trayUpdates.begin(), fx.trayUpdates.end(), true), 1) << "only the failure";

  // A pick of the user's during a reconnection is announced as usual.
  control.ApplyProxySelection(6001);
  WriteStatus("STATE,CONNECTED\n");
  control.PollVPNStatus();
  EngineEnds(0);
  EXPECT_TRUE(status.reconnecting) << Log();
  fx.trayUpdates.clear();
  // Kept before the pick, because the control turns to France with the next call while the test
  // still has to end this engine.
  const long reconnecting = control.EnginePid();
  control.ApplyProxySelection(6002);
  EXPECT_FALSE(status.reconnecting);
  fx.End(reconnecting, 0);
  EXPECT_EQ(status.StatusText(), "connecting to France (10%)");
  EXPECT_EQ(fx.trayUpdates.back(), true) << "the user's own pick";
}

// An end matters to the connection just when it comes from the user's own engine and the program
// is running. The trial engine below and the end during shutdown must both leave no retry behind.
TEST_F(ConnectionControlTest, EndsThatAreNotTheUsersConnection) {
  // A trial engine's end is only logged.
  control.LaunchVPNProcess("198.18.1.1", "1194", ".test", "", false);
  EXPECT_TRUE(wxFileExists(user.Path() + "status_log.dat.test"));
  fx.End(fx.nextPid - 1, 3);
  EXPECT_NE(Log().find("Testing VPN - ignore exit."), std::string::npos);
  EXPECT_EQ(status.State(), Disconnected);
  EXPECT_EQ(fx.pauses, 0);

  // While the program shuts down.
  control.ConnectToVPN(Country("101"));
  kx::AppState::Get().SetRunning(false);
  EngineEnds(1);
  EXPECT_NE(Log().find("App is not running - ignoring exit event from process."), std::string::npos);
  EXPECT_EQ(fx.launches.size(), 2u);
}

TEST_F(ConnectionControlTest, WhileTheProgramClosesNoEngineStartsAgain) {
  // Up, then the session ends: the engine is stopped while the program still
  // runs (its windows close later). Its end is not a lost tunnel to retry.
  control.ApplyProxySelection(6001);
  WriteStatus("STATE,CONNECTED\n");
  control.PollVPNStatus();
  // Running is still true at this point. The closing flag alone must be enough to stop a lost
  // tunnel from being retried.
  kx::AppState::Get().SetClosing();
  EngineEnds(0);
  EXPECT_NE(Log().find("App is not running - ignoring exit event from process."), std::string::npos) << Log();
  EXPECT_FALSE(status.reconnecting);
  EXPECT_EQ(fx.launches.size(), 1u);
  // Nor does a pick or a network test's engine that comes meanwhile.
  control.ApplyProxySelection(6002);
  // 0 is also the answer when the system refuses a start, so callers have a single value to check
  // for "no engine".
  EXPECT_EQ(control.LaunchVPNProcess("198.18.1.1", "1194", ".test", "", false), 0);
  EXPECT_EQ(fx.launches.size(), 1u);
  EXPECT_NE(Log().find("Not starting the VPN engine: the program is closing."), std::string::npos);
}

// A trial engine has an owner until ReleaseTrialEngine is called. Up to then its end goes to the
// handler passed at launch and is not logged as ignored; afterwards the handler stays silent and
// the control deals with the end.
TEST_F(ConnectionControlTest, ATrialEngineEndsAtItsTaskUntilReleasedAndNeverAtTheConnection) {
  // Held by its task: the task hears the end.
  std::vector<std::pair<long, int>> heard;
  const long first = control.LaunchVPNProcess("198.18.1.1", "1194", ".test", "", false,
                                              [&](long pid, int code) { heard.emplace_back(pid, code); });
  ASSERT_NE(first, 0);
  EXPECT_TRUE(control.TrialEngineRunning());
  fx.End(first, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], std::make_pair(first, 1));
  EXPECT_FALSE(control.TrialEngineRunning());
  EXPECT_EQ(Log().find("Testing VPN - ignore exit."), std::string::npos);

  // Released once it was up (the page load and the stop follow): its end is
  // only logged, and the stop request it answered is withdrawn so that the
  // user's next engine does not stop at once.
  const long second = control.LaunchVPNProcess("198.18.1.1", "1194", ".test", "", false,
                                               [&](long pid, int code) { heard.emplace_back(pid, code); });
  control.ReleaseTrialEngine();
  // Stands for the stop request that ends a trial which came up. Nobody but the control is left to
  // withdraw it once the task has let go.
  SignalExitEvent();
  fx.End(second, 0);
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_NE(Log().find("Testing VPN - ignore exit."), std::string::npos);
  EXPECT_FALSE(ExitEventSignalled());

  // A user's connection made after a run is followed as usual: a later end
  // of its engine is a retry, not a trial's end.
  control.ConnectToVPN(Country("101"));
  // The trials above have added launches of their own, so the retry is measured against the count
  // at this point.
  const size_t launches = fx.launches.size();
  EngineFails(1);
  EXPECT_EQ(fx.launches.size(), launches + 1) << "retried";
  EXPECT_EQ(status.retryCount, 1u);
}

TEST_F(ConnectionControlTest, SelectionsThatConnectNothing) {
  control.ApplyProxySelection(6003);
  EXPECT_EQ(fx.urls, std::vector<wxString>{"https://www.sorvane.example/signup"});

  // The host of 6006 begins with "http" but is no web address. A check of these four letters alone
  // would hand it to the browser.
  control.ApplyProxySelection(6006);
  EXPECT_EQ(fx.urls.size(), 1u) << "only http and https addresses are opened";

  control.ApplyProxySelection(6999);
  EXPECT_NE(Log().find("Assert on KXMainApp:1831 (ApplyProxySelection): Condition 0 failed"), std::string::npos);

  EXPECT_TRUE(fx.launches.empty());
  EXPECT_EQ(status.State(), Disconnected);
  EXPECT_EQ(ReadSettingLong(config, kx::key::LocationCount, 0), 0);
}

// Location data comes from a document, so it is checked before it becomes part of a command line.
// Port 99999 is above the highest port, 65535, and the other host holds blanks and an option that
// could reach the engine as arguments. Both must end as a failed connection, with no credentials
// file left.
TEST_F(ConnectionControlTest, AnUnusableServerIsNeverStarted) {
  for (int id : {6004, 6005}) {
    fx.launches.clear();
    control.ApplyProxySelection(id);
    EXPECT_TRUE(fx.launches.empty()) << id;
    EXPECT_EQ(status.State(), Disconnected) << id;
    EXPECT_EQ(status.StatusText(), "Disconnected (connection failed)") << id;
    EXPECT_EQ(status.lastError, "the VPN engine did not start") << id;
    EXPECT_FALSE(fx.monitoring) << id;
    EXPECT_EQ(control.CurrentCountry(), nullptr) << id;
    EXPECT_FALSE(wxFileExists(user.Path() + "status_log.dat")) << id;
  }
  EXPECT_NE(Log().find("Not starting the VPN engine: the server's port \"99999\""), std::string::npos);
  EXPECT_NE(Log().find("holds characters a host name can't have"), std::string::npos);

  // A system that refuses to start the engine leaves a clean state too.
  fx.refuseStart = true;
  // The fake notes this launch and returns 0. The control must not stay in Connecting for an
  // engine that does not exist.
  control.ApplyProxySelection(6001);
  EXPECT_EQ(status.State(), Disconnected);
  EXPECT_EQ(control.EnginePid(), 0);
}

// The limit is given in units of 1024 * 1024 bytes and compared with both directions together: 5
// gives 5242880, which the first poll meets exactly without an alert, and one byte written on the
// second poll takes it over. In a dialog, Yes alone continues; closing it counts as No.
TEST_F(ConnectionControlTest, TrafficAlertActions) {
  struct Case {
    const char* action;
    int answer;
    bool asked;
    bool disconnected;
  } cases[] = {
      {"Disconnect", wxID_YES, false, true}, {"Nothing", wxID_YES, false, false}, {"Ask", wxID_YES, true, false},
      {"Ask", wxID_NO, true, true},          {"Ask", wxID_CANCEL, true, true},
  };
  for (const Case& c : cases) {
    UseSettings(std::string("UserName=alice@example.org\nTrafficAlert=5\nTrafficAlertAction=") + c.action + "\n");
    fx.alerts.clear();
    fx.alertAnswer = c.answer;
    control.ConnectToVPN(Country("101"));
    WriteStatus("TUN/TAP read bytes,5242880\nTUN/TAP write bytes,0\nSTATE,CONNECTED\n");
    control.PollVPNStatus();
    EXPECT_EQ(status.State(), Connected) << "equal to the limit is not over it";
    WriteStatus("TUN/TAP read bytes,5242880\nTUN/TAP write bytes,1\nSTATE,CONNECTED\n");
    control.PollVPNStatus();
    EXPECT_EQ(!fx.alerts.empty(), c.asked) << c.action;
    EXPECT_EQ(status.State() == ShuttingDown, c.disconnected) << c.action << c.answer;
    if (c.asked) {
      EXPECT_EQ(std::string(fx.alerts[0].utf8_str()),
                "SorvaneVPN usage warning|You have sent 5.00MB over the Sorvane VPN in this "
                "session.\n\nDo you wish to continue using this VPN session?");
    }
    // Brings each case back to Disconnected, also those that kept the tunnel, so the next
    // connection starts with fresh counts.
    control.ApplyProxySelection(TAL_CountryBase);
    fx.End(fx.nextPid - 1, 0);
  }
  EXPECT_NE(Log().find("An alert was skipped due to the user selecting \"Do nothing\": the user is now at 5.00MB"),
            std::string::npos);
}

// The first poll goes over the limit of 1048576 bytes by one and opens the question. The nested
// poll finds even more traffic, yet it must not open a second dialog over the first.
TEST_F(ConnectionControlTest, APollInsideTheOpenAlertOnlyLogs) {
  UseSettings("TrafficAlert=1\nTrafficAlertAction=Ask\n");
  control.ConnectToVPN(Country("101"));
  WriteStatus("TUN/TAP read bytes,1048577\nSTATE,CONNECTED\n");
  fx.duringAlert = [this] {
    WriteStatus("TUN/TAP read bytes,3000000\nSTATE,CONNECTED\n");
    control.PollVPNStatus();
  };
  control.PollVPNStatus();
  EXPECT_EQ(fx.alerts.size(), 1u);
  EXPECT_NE(Log().find("An alert was skipped due to there being a previous dialog showing"), std::string::npos);
}

TEST_F(ConnectionControlTest, RestoreOfTheLastLocationAfterSignIn) {
  // The first key of the list decides alone: 102|101 gives France, and an unknown 555 does not
  // fall back to the 101 behind it. A maximum of 0 turns the restore off even with a stored key,
  // and "Yes" has to match in case.
  const struct {
    const char* settings;
    const char* remote; // null: nothing connected
  } cases[] = {
      {"AutoRestoreProxy=Yes\nRecentConnectionsKey=102|101\n", "198.18.1.2"},
      {"AutoRestoreProxy=Yes\nRecentConnectionsKey=\n", nullptr},
      {"AutoRestoreProxy=Yes\nRecentConnectionsKey=555|101\n", nullptr},
      {"AutoRestoreProxy=Yes\nMaxRecentConnections=0\nRecentConnectionsKey=101\n", nullptr},
      {"AutoRestoreProxy=yes\nRecentConnectionsKey=101\n", nullptr},
      {"RecentConnectionsKey=101\n", nullptr},
  };
  for (const auto& c : cases) {
    UseSettings(c.settings);
    fx.launches.clear();
    control.RestoreLastLocation();
    ASSERT_EQ(fx.launches.size(), c.remote ? 1u : 0u) << c.settings;
    if (c.remote) {
      EXPECT_EQ(*(std::find(fx.launches[0].begin(), fx.launches[0].end(), "--remote") + 1), c.remote);
      control.ApplyProxySelection(TAL_CountryBase);
      fx.End(fx.nextPid - 1, 0);
    }
  }
}

TEST(RecentConnections, ListKeepsTheNewestFirst) {
  TempFolder folder;
  // The maximum limits how many stored keys are looked at, with the new one put in front. With 5,
  // K to O are taken and P drops out: adding Q gives six keys, while adding M, already among the
  // five, gives five. 0 keeps none of the old keys, -3 keeps one, and 30 is cut to 20, so A to T
  // stay. Empty entries are skipped.
  const struct {
    const char* stored;
    const char* max; // empty: not set
    const char* added;
    const char* expected;
  } cases[] = {
      {"K|L|M", "5", "L", "L|K|M"},
      {"K|L|M|N|O|P", "5", "Q", "Q|K|L|M|N|O"},
      {"K|L|M|N|O|P", "5", "M", "M|K|L|N|O"},
      {"K|L|M", "0", "Q", "Q"},
      {"K|L|M", "-3", "Q", "Q|K"},
      {"A|B|C|D|E|F|G|H|I|J|K|L|M|N|O|P|Q|R|S|T|U|V", "30", "Z", "Z|A|B|C|D|E|F|G|H|I|J|K|L|M|N|O|P|Q|R|S|T"},
      {"", "", "K", "K"},
      {"||K||L", "", "M", "M|K|L"},
  };
  for (const auto& c : cases) {
    std::string settings = std::string("RecentConnectionsKey=") + c.stored + "\n";
    // An empty max leaves the setting out of the file, which tests the default rather than an
    // empty value.
    if (*c.max)
      settings += std::string("MaxRecentConnections=") + c.max + "\n";
    TestSettings config(folder, settings);
    AddRecentConnection(config, c.added);
    EXPECT_EQ(ReadSetting(config, kx::key::RecentConnectionsKey), c.expected) << c.stored << " + " << c.added;
    EXPECT_NE(ReadFile(config.FilePath()).find(std::string("RecentConnectionsKey=") + c.expected), std::string::npos)
        << "flushed";
    // Holds for a maximum of 0 as well, where the new key is still stored.
    EXPECT_EQ(MostRecentConnectionKey(config), c.added);
  }
}

TEST(RecentConnections, RandomPickIsAnAutomaticCandidate) {
  int counter = TAL_CountryBase;
  TalLocationTree tree;
  tree.Replace(ParseLocationDocument(kList, counter));
  // The choice is random, so one draw could miss a web page entry by luck; twenty make that
  // unlikely.
  for (int i = 0; i < 20; ++i) {
    TalCountry* pick = PickRandomCountry(tree.Root());
    ASSERT_NE(pick, nullptr);
    EXPECT_FALSE(pick->host.StartsWith("http")) << pick->name;
  }
  TalRegion empty;
  EXPECT_EQ(PickRandomCountry(empty), nullptr);
}

} // namespace

// Normally the file goes when the poll sees that the engine has read it. These cases never reach
// such a poll, so the file has to go with the engine's end or with RemoveCredentialsFiles.
TEST_F(ConnectionControlTest, TheCredentialsFileNeverOutlivesTheEngine) {
  // An engine that ends before its first state.
  control.ConnectToVPN(Country("101"));
  ASSERT_TRUE(wxFileExists(user.Path() + "status_log.dat"));
  control.ApplyProxySelection(TAL_CountryBase);
  fx.End(fx.nextPid - 1, 3);
  EXPECT_FALSE(wxFileExists(user.Path() + "status_log.dat"));

  // A trial engine's file, and what a crash left behind.
  control.LaunchVPNProcess("198.18.1.1", "1194", ".test", "", false);
  ASSERT_TRUE(wxFileExists(user.Path() + "status_log.dat.test"));
  user.Write("local_log.dat", "left by a crash");
  control.RemoveCredentialsFiles();
  EXPECT_FALSE(wxFileExists(user.Path() + "status_log.dat.test"));
  EXPECT_FALSE(wxFileExists(user.Path() + "local_log.dat"));
}

TEST_F(ConnectionControlTest, CredentialsThatCannotBeWrittenStartNoEngine) {
  // A folder with the file's name can't be opened for writing on any platform or by any user,
  // whereas a read-only mode would not hold back root.
  ASSERT_TRUE(wxMkdir(user.Path() + "status_log.dat"));
  control.ConnectToVPN(Country("101"));
  EXPECT_TRUE(fx.launches.empty());
  EXPECT_EQ(status.StatusText(), "Disconnected (connection failed)");
  EXPECT_NE(Log().find("Not starting the VPN engine: the credentials file"), std::string::npos) << Log();
}

// Exit code 10 stands for a missing tunnel driver. Trying again or signing in would not bring one,
// so the end skips the retry series and leaves a notice. The sign-in is set to be refused so that
// a wrongly started one would also show in loginCommands.
TEST_F(ConnectionControlTest, AMissingTunnelDriverIsSaidOnceAndNotRetried) {
  fx.loginResult = LoginRefused;
  control.ApplyProxySelection(6001);
  ASSERT_EQ(fx.launches.size(), 1u);
  EngineEnds(10);
  EXPECT_EQ(fx.launches.size(), 1u) << "no retry";
  EXPECT_TRUE(fx.logins.empty()) << "no new sign-in";
  EXPECT_EQ(fx.loginCommands, 0);
  EXPECT_EQ(fx.relogin, -1) << "no sign-in counted down";
  EXPECT_EQ(status.State(), Disconnected);
  EXPECT_EQ(status.retryCount, 0u);
  ASSERT_EQ(fx.notices.size(), 1u);
  EXPECT_TRUE(fx.notices[0].StartsWith("SorvaneVPN can't connect|No tunnel driver is installed.")) << fx.notices[0];
  EXPECT_NE(fx.notices[0].Find("TAP-Windows6"), wxNOT_FOUND);
  // A new pick tries again (the driver may be there now), and says it again
  // only when it is still missing.
  fx.notices.clear();
  control.ApplyProxySelection(6001);
  EXPECT_EQ(fx.launches.size(), 2u);
  EngineEnds(10);
  EXPECT_EQ(fx.notices.size(), 1u);
}

// Exit code 5 goes through the usual three attempts, unlike the missing driver, but the three ends
// together give one notice. A new pick that ends with another code must not repeat it.
TEST_F(ConnectionControlTest, AUserTheServiceRefusesIsToldWhatToDoOnce) {
  control.ApplyProxySelection(6001);
  for (int attempt = 0; attempt < 3; ++attempt)
    EngineFails(5);
  ASSERT_EQ(fx.notices.size(), 1u);
  EXPECT_TRUE(fx.notices[0].StartsWith("SorvaneVPN can't connect|The VPN service refused this user.")) << fx.notices[0];
  EXPECT_NE(fx.notices[0].Find("\"sorvanevpn\" group"), wxNOT_FOUND);
  fx.notices.clear();
  control.ApplyProxySelection(6001);
  EngineEnds(3);
  EXPECT_TRUE(fx.notices.empty()) << "other ends say nothing of the kind";
}

// The pause after an engine's unexpected end is a state the user sees and
// acts in, never a sleep: the tray counts down, the next attempt starts only
// once it is over, and what the user does meanwhile wins.
TEST_F(ConnectionControlTest, ThePauseBeforeARetryCountsDownThenTheNextAttemptStarts) {
  control.ApplyProxySelection(6001);
  // Just the end, without PauseEnds(), so the checks below see the control in the middle of its
  // pause.
  EngineEnds(1);
  ASSERT_TRUE(fx.ticking);
  EXPECT_EQ(fx.launches.size(), 1u) << "nothing starts during the pause";
  EXPECT_EQ(control.EnginePid(), 0);
  EXPECT_TRUE(control.RetryPending());
  EXPECT_EQ(status.State(), Connecting) << "busy: the menu offers Disconnect, the network test asks first";
  EXPECT_EQ(control.CurrentCountry(), Country("101"));
  // The short form leaves out the location and the retries left, which the full text on the next
  // line adds.
  EXPECT_EQ(status.GetStatusText(true), wxString::FromUTF8("Retrying in 5 s…"));
  EXPECT_EQ(status.StatusText(), wxString::FromUTF8("Retrying in 5 s… (connecting to Germany) (retries left: 2)"));
  EXPECT_FALSE(fx.monitoring) << "no status file to follow";

  TrayMenuInputs in;
  in.state = status.State();
  in.locationName = status.locationName;
  in.retryIn = status.retryIn;
  in.root = &locations.tree.Root();
  const TrayMenuModel menu = BuildTrayMenuModel(in);
  EXPECT_EQ(menu.items[0].label, wxString::FromUTF8("SorvaneVPN is connecting to Germany: Retrying in 5 s…"));
  EXPECT_EQ(menu.items[2].id, ID_MENU_DISCONNECT);

  const size_t updates = fx.trayUpdates.size();
  // The clock is not moved here and the countdown still goes from 5 to 4: it counts ticks, not
  // time. That leaves 4 ticks for PauseEnds().
  control.OnPauseTick();
  EXPECT_EQ(status.GetStatusText(true), wxString::FromUTF8("Retrying in 4 s…"));
  EXPECT_EQ(fx.trayUpdates.size(), updates + 1) << "the tooltip follows the countdown";
  EXPECT_EQ(Log().find("Retrying in 4 s"), std::string::npos) << "the countdown is shown, not logged";
  EXPECT_EQ(PauseEnds(), 4);
  ASSERT_EQ(fx.launches.size(), 2u);
  EXPECT_FALSE(control.RetryPending());
  EXPECT_EQ(status.retryIn, 0);
  EXPECT_EQ(status.StatusText(), "connecting to Germany (10%) (retries left: 2)");
  EXPECT_TRUE(fx.monitoring);
}

TEST_F(ConnectionControlTest, WhatTheUserDoesDuringThePauseWins) {
  const struct {
    const char* name;
    std::function<void(ConnectionControl&)> act;
    ConnectionState state;
    const char* launched; // the server started at once, or nothing
  } cases[] = {
      {"disconnect", [](ConnectionControl& c) { c.ApplyProxySelection(TAL_CountryBase); }, Disconnected, nullptr},
      {"traffic alert's disconnect", [](ConnectionControl& c) { c.DisconnectVPN(true, true); }, Disconnected, nullptr},
      {"another location", [](ConnectionControl& c) { c.ApplyProxySelection(6002); }, Connecting, "198.18.1.2"},
      {"the same location", [](ConnectionControl& c) { c.ApplyProxySelection(6001); }, Connecting, "198.18.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left running. It comes before fx is replaced, so that its
    // calls do not end up in the new record.
    control.DisconnectVPN(true, false);
    status.Set(Disconnected, 0);
    fx = RecordingEffects();
    control.ApplyProxySelection(6001);
    EngineEnds(1);
    // One tick in, so the user acts during a countdown that has already begun.
    control.OnPauseTick();
    ASSERT_TRUE(control.RetryPending());

    c.act(control);
    EXPECT_FALSE(fx.ticking);
    EXPECT_FALSE(control.RetryPending());
    EXPECT_EQ(status.State(), c.state);
    EXPECT_EQ(status.retryIn, 0);
    if (c.launched) {
      // No engine is running during the pause, so a pick starts its engine at once and does not
      // queue behind an old one.
      ASSERT_EQ(fx.launches.size(), 2u);
      EXPECT_EQ(*(std::find(fx.launches[1].begin(), fx.launches[1].end(), "--remote") + 1), c.launched);
      EXPECT_EQ(status.retryCount, 0u) << "the user's pick starts a new series";
    } else {
      EXPECT_EQ(fx.launches.size(), 1u);
      EXPECT_EQ(status.StatusText(), "Using local connection");
      EXPECT_EQ(control.CurrentCountry(), nullptr);
    }
    // A tick that was already queued changes nothing.
    control.OnPauseTick();
    EXPECT_EQ(fx.launches.size(), c.launched ? 2u : 1u);
  }
}

TEST_F(ConnectionControlTest, OnceTheProgramClosesThePauseLeadsNowhere) {
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "the session's end" : "the close");
    // The closing flag or the cleared running flag of the previous round would otherwise block the
    // pick that opens this one.
    kx::AppState::Get().Reset();
    kx::AppState::Get().SetRunning(true);
    control.DisconnectVPN(true, false);
    status.Set(Disconnected, 0);
    fx = RecordingEffects();
    control.ApplyProxySelection(6001);
    EngineEnds(1);
    ASSERT_TRUE(fx.ticking);
    if (closing)
      kx::AppState::Get().SetClosing();
    else
      kx::AppState::Get().SetRunning(false);
    // The pause is not cut off when the flag changes; the next tick notices it and stops without a
    // launch.
    EXPECT_EQ(PauseEnds(), 1) << "the first tick ends it";
    EXPECT_FALSE(control.RetryPending());
    EXPECT_EQ(fx.launches.size(), 1u);
  }
  // The third failure's sign-in waits for the pause as well, and is dropped
  // when the program closes meanwhile.
  kx::AppState::Get().Reset();
  kx::AppState::Get().SetRunning(true);
  control.DisconnectVPN(true, false);
  status.Set(Disconnected, 0);
  fx = RecordingEffects();
  control.ApplyProxySelection(6001);
  EngineFails(1);
  EngineFails(1);
  // The third end without its pause. The failure is shown at once, while the sign-in stays pending
  // until the ticks are over.
  EngineEnds(1);
  EXPECT_EQ(status.StatusText(), "Disconnected (connection failed)");
  EXPECT_TRUE(fx.ticking);
  EXPECT_TRUE(fx.logins.empty());
  control.CancelPause();
  EXPECT_FALSE(fx.ticking);
  // Returns at once when the ticks have stopped. It would run the dropped sign-in if the cancel
  // had left the pause going.
  PauseEnds();
  EXPECT_TRUE(fx.logins.empty());
}

#ifndef _WIN32
// The start-up's question may end after the first sign-in: the servers of
// the list already installed are named then.
TEST_F(ConnectionControlTest, ALateAlwaysOnAnswerNamesTheListsServers) {
  TempFolder bin;
  const wxString marker = bin.Path() + "asked";
  // This question runs the engine program itself and not the recorded Start(), so a script takes
  // its place. It appends its arguments to the marker file and answers "always-on" whatever it is
  // asked.
  const wxString engine = bin.Write(kEngineProgramName, "#!/bin/sh\necho \"$@\" >> '" + std::string(marker.utf8_str()) +
                                                            "'\necho always-on\n");
  // The script needs the execute bit, or the control could not run it and the marker would stay
  // absent.
  ASSERT_EQ(chmod(engine.utf8_str(), 0700), 0);
  control.SetFolders(bin.Path(), user.Path(), false);

  control.CheckHeldBlock();
  const std::string asked = ReadFile(marker);
  EXPECT_NE(asked.find("--kill-switch status"), std::string::npos);
  // The single check must lead to a second call: the status answer "always-on" is what makes the
  // control send the allow list.
  EXPECT_NE(asked.find("--always-on allow"), std::string::npos) << asked;
}

TEST_F(ConnectionControlTest, TheServiceIsAskedNothingOnceTheProgramCloses) {
  // A stand-in engine that notes each question and says the block is held.
  TempFolder bin;
  const wxString marker = bin.Path() + "asked";
  const wxString engine = bin.Write(kEngineProgramName, "#!/bin/sh\necho \"$@\" >> '" + std::string(marker.utf8_str()) +
                                                            "'\necho blocking\n");
  ASSERT_EQ(chmod(engine.utf8_str(), 0700), 0);
  control.SetFolders(bin.Path(), user.Path(), false);

  control.CheckHeldBlock();
  EXPECT_TRUE(control.BlockLiftable());
  EXPECT_NE(ReadFile(marker).find("--kill-switch status"), std::string::npos);

  // Removed so that its return would prove a new call; the first check has already written to it.
  wxRemoveFile(marker);
  kx::AppState::Get().SetRunning(false);
  control.CheckHeldBlock();
  control.LiftHeldBlock();
  wxString error;
  // The refusal is reported with false and a text, so the caller has something to show although
  // nothing was run.
  EXPECT_FALSE(control.ChangeAlwaysOnRequired(true, false, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(wxFileExists(marker)) << "no helper ran";
  EXPECT_TRUE(control.BlockLiftable()) << "what was known stays";
}
#endif
