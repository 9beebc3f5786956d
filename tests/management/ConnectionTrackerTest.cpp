/*
 * Checks how the course of an openvpn run is turned into an exit code, a message and deadlines. A
 * tracker is fed state names, management events and stop requests; Decide then combines them with
 * the way the child process ended. The current time is passed in with each call, so the tests step
 * through minutes without waiting. CheckDeadlines and NextDeadline cover the two time limits, one
 * for connecting and one for restoring a lost tunnel.
 */
#include <gtest/gtest.h>

#include "management/ConnectionTracker.h"

using management::ChildExit;
using management::Clock;
using management::ConnectionTracker;
using Reason = ConnectionTracker::StopReason;
using namespace std::chrono_literals;

namespace {

// The clock's zero point. Only distances from it matter here, so no real time is read.
const Clock::time_point kStart{};

// Feeds a sequence of states, one second apart.
ConnectionTracker Through(std::initializer_list<const char*> states, bool attached = true) {
  // The first state comes at kStart + 1s, the second at + 2s and so on. With attached false the
  // tracker is never told of a management connection, as when openvpn ends before there is one.
  ConnectionTracker tracker(kStart);
  if (attached)
    tracker.OnManagementAttached();
  auto now = kStart;
  for (const char* state : states) {
    now += 1s;
    tracker.OnState(state, now);
  }
  return tracker;
}

} // namespace

TEST(ConnectionTracker, ExitDecisions) {
  struct Case {
    const char* what;
    // Builds the tracker anew for its case, so no state or stop reason carries over to the next.
    std::function<ConnectionTracker()> make;
    ChildExit exit;
    int code;
    const char* messagePart;
  };
  const ChildExit clean{false, 0};
  const Case cases[] = {
      {"stop on request after CONNECTED",
       [] {
         auto t = Through({"WAIT", "AUTH", "GET_CONFIG", "ASSIGN_IP", "CONNECTED", "EXITING"});
         t.RequestStop(Reason::User);
         return t;
       },
       clean, engine::kExitStopped, "SIGTERM"},
      {"ended by the service to start over on a changed network: an orderly end, not a failure",
       [] {
         auto t = Through({"CONNECTED"});
         // The second request must not replace the first: the message still names the network. As
         // a stop was asked for, the end by signal 15 is no failure, unlike signal 9 in the case
         // "killed", where nobody asked.
         t.RequestStop(Reason::NetworkChanged);
         t.RequestStop(Reason::User);
         return t;
       },
       ChildExit{true, 15}, engine::kExitStopped, "the network changed"},
      {"stop on request while connecting",
       [] {
         auto t = Through({"WAIT"});
         t.RequestStop(Reason::User);
         return t;
       },
       clean, engine::kExitStopped, "SIGTERM"},
      {"service stopping with a tunnel up",
       [] {
         auto t = Through({"WAIT", "CONNECTED", "EXITING"});
         // The same reason gives two codes: a run that had reached CONNECTED reports a lost
         // tunnel, the next case, which never did, an unreachable server.
         t.RequestStop(Reason::ServiceStopping);
         return t;
       },
       clean, engine::kExitTunnelLost, "service is stopping"},
      {"service stopping before a tunnel",
       [] {
         auto t = Through({"WAIT"});
         t.RequestStop(Reason::ServiceStopping);
         return t;
       },
       clean, engine::kExitUnreachable, "service is stopping"},
      // openvpn ends with 0 after refusing the password.
      {"authentication failure",
       [] {
         auto t = Through({"WAIT", "AUTH", "EXITING"});
         // The refusal is noted after EXITING and still decides the result; without it this run
         // would look like the unreachable server further down.
         t.OnAuthFailed();
         return t;
       },
       clean, engine::kExitAuthFailed, "authentication failed"},
      {"asked again after a failure",
       [] {
         auto t = Through({"WAIT", "AUTH"});
         t.OnAuthFailed();
         t.RequestStop(Reason::AuthFailed);
         return t;
       },
       clean, engine::kExitAuthFailed, "authentication failed"},
      {"server poll time-out remapped to SIGTERM",
       [] {
         return Through({"WAIT", "EXITING"});
       },
       clean, engine::kExitUnreachable, "could not be reached"},
      {"connect bound passed",
       [] {
         auto t = Through({"RESOLVE"});
         t.RequestStop(Reason::Unreachable);
         return t;
       },
       clean, engine::kExitUnreachable, "within 60 seconds"},
      {"ping restart after CONNECTED",
       [] {
         return Through({"WAIT", "CONNECTED", "EXITING"});
       },
       clean, engine::kExitTunnelLost, "tunnel was lost"},
      {"restore bound passed",
       [] {
         auto t = Through({"CONNECTED", "RECONNECTING", "WAIT"});
         t.RequestStop(Reason::TunnelLost);
         return t;
       },
       clean, engine::kExitTunnelLost, "not restored"},
      {"options error before attaching", [] { return Through({}, false); }, ChildExit{false, 1}, engine::kExitBadConfig,
       "refused the options or the profile"},
      {"fatal error",
       [] {
         auto t = Through({});
         // The text openvpn gave is carried into the message, so the user sees the cause and not
         // just exit status 1.
         t.OnFatal("Cannot load CA certificate file [[INLINE]]");
         return t;
       },
       ChildExit{false, 1}, engine::kExitOpenVpnFailed, "Cannot load CA certificate"},
      {"killed",
       [] {
         return Through({"WAIT", "CONNECTED"});
       },
       ChildExit{true, 9}, engine::kExitOpenVpnFailed, "signal 9"},
      {"private key password wanted",
       [] {
         auto t = Through({});
         t.RequestStop(Reason::UnsupportedPrompt);
         return t;
       },
       clean, engine::kExitBadConfig, "cannot give"},
      // The first reason wins: a deadline after the user's request changes nothing.
      {"user stop then deadline",
       [] {
         auto t = Through({"WAIT"});
         t.RequestStop(Reason::User);
         t.RequestStop(Reason::Unreachable);
         return t;
       },
       clean, engine::kExitStopped, "SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The child's exit status alone says little: a clean end with 0 appears above with five
    // different codes, depending on what the tracker saw before it.
    auto decision = c.make().Decide(c.exit);
    EXPECT_EQ(decision.code, c.code);
    EXPECT_NE(decision.message.find(c.messagePart), std::string::npos) << decision.message;
  }
}

TEST(ConnectionTracker, ConnectDeadline) {
  ConnectionTracker tracker(kStart);
  tracker.OnState("WAIT", kStart + 1s);
  // Counted from the tracker's creation, not from the first state, which would give 61 seconds.
  EXPECT_EQ(tracker.NextDeadline(), kStart + 60s);
  EXPECT_EQ(tracker.CheckDeadlines(kStart + 59s), Reason::None);
  // The limit itself already counts as passed: nothing at 59 seconds, Unreachable at 60. The check
  // only reports it; no stop is recorded, so the tracker still takes the CONNECTED that follows.
  EXPECT_EQ(tracker.CheckDeadlines(kStart + 60s), Reason::Unreachable);
  tracker.OnState("CONNECTED", kStart + 61s);
  EXPECT_EQ(tracker.CheckDeadlines(kStart + 500s), Reason::None);
  EXPECT_EQ(tracker.NextDeadline(), std::nullopt); // an idle tunnel has nothing to wake for
}

TEST(ConnectionTracker, RestoreDeadlineRunsOnlyWhileDown) {
  ConnectionTracker tracker(kStart);
  tracker.OnState("CONNECTED", kStart + 1s);
  tracker.OnState("RECONNECTING", kStart + 100s);
  tracker.OnState("WAIT", kStart + 120s); // a later state does not restart the clock
  // 60 seconds from the loss at 100 give 160; counting from WAIT at 120 would give 180.
  EXPECT_EQ(tracker.NextDeadline(), kStart + 160s);
  EXPECT_EQ(tracker.CheckDeadlines(kStart + 159s), Reason::None);
  EXPECT_EQ(tracker.CheckDeadlines(kStart + 160s), Reason::TunnelLost);
  tracker.OnState("CONNECTED", kStart + 161s);
  // Being connected again ends the countdown, so even a check long after 160 finds nothing.
  EXPECT_EQ(tracker.CheckDeadlines(kStart + 1000s), Reason::None);
  // Exiting is not a tunnel to restore.
  tracker.OnState("EXITING", kStart + 1001s);
  EXPECT_EQ(tracker.CheckDeadlines(kStart + 5000s), Reason::None);
  EXPECT_EQ(tracker.NextDeadline(), std::nullopt);
}

TEST(ConnectionTracker, NoDeadlineOnceStopping) {
  ConnectionTracker tracker(kStart);
  tracker.RequestStop(Reason::User);
  // An hour is far past the 60 seconds for connecting, but a requested stop switches the limits
  // off.
  EXPECT_EQ(tracker.CheckDeadlines(kStart + 1h), Reason::None);
  EXPECT_EQ(tracker.NextDeadline(), std::nullopt);
}

TEST(ConnectionTracker, ReportsStateChangesOnly) {
  ConnectionTracker tracker(kStart);
  EXPECT_TRUE(tracker.OnState("WAIT", kStart));
  // The same state again returns false, so a caller can report each change once.
  EXPECT_FALSE(tracker.OnState("WAIT", kStart));
  EXPECT_TRUE(tracker.OnState("AUTH", kStart));
  EXPECT_EQ(tracker.State(), "AUTH");
}
