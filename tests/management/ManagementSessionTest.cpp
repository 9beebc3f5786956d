#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "management/ManagementSession.h"

using management::Clock;
using management::ConnectionTracker;
using management::ManagementEvent;
using management::ManagementSession;
using Reason = ConnectionTracker::StopReason;
using namespace std::chrono_literals;

namespace {

// Records what the session sends and tells.
struct Host : management::ManagementHost {
  std::vector<std::string> commands, notes, states;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counters;
  bool refuseStates = false;
  void Command(const std::string& command) override { commands.push_back(command); }
  void Note(const std::string& text) override { notes.push_back(text); }
  bool AcceptState(const ManagementEvent&, std::string_view) override { return !refuseStates; }
  void StateChanged(const std::string& name) override { states.push_back(name); }
  void Counters(std::uint64_t read, std::uint64_t write) override { counters.emplace_back(read, write); }
};

struct Fixture {
  Host host;
  ConnectionTracker tracker{Clock::time_point{}};
  std::string user = "alice";
  std::string password = "pa\"ss\\word";
  ManagementSession session{host, tracker, user, password};
  Clock::time_point now{};
  void Feed(std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
      now += 1s;
      session.OnLine(line, now);
    }
  }
};

} // namespace

TEST(ManagementSession, ReleasesTheHoldWithNotificationsOnAndAnswersThePasswordQuoted) {
  Fixture f;
  f.Feed({">HOLD:Waiting for hold release:0", ">PASSWORD:Need 'Auth' username/password"});
  const std::vector<std::string> expected = {"state on", "hold off", "hold release", "username \"Auth\" \"alice\"",
                                             "password \"Auth\" \"pa\\\"ss\\\\word\""};
  EXPECT_EQ(f.host.commands, expected);
  // A hold after a restart is only released: the rest stays set.
  f.host.commands.clear();
  f.Feed({">HOLD:Waiting for hold release:5"});
  EXPECT_EQ(f.host.commands, std::vector<std::string>{"hold release"});
}

TEST(ManagementSession, ARefusedPasswordIsNeverSentAgain) {
  Fixture f;
  f.Feed({">PASSWORD:Need 'Auth' username/password", ">PASSWORD:Verification Failed: 'Auth'"});
  f.host.commands.clear();
  f.Feed({">PASSWORD:Need 'Auth' username/password"});
  EXPECT_TRUE(f.host.commands.empty());
  EXPECT_EQ(f.tracker.PendingStop(), Reason::AuthFailed);
  EXPECT_EQ(f.host.notes, std::vector<std::string>{"the server refused the user name or password"});
}

TEST(ManagementSession, AnotherSecretStopsWithoutSendingAnything) {
  Fixture f;
  f.Feed({">PASSWORD:Need 'Private Key' password"});
  EXPECT_TRUE(f.host.commands.empty());
  EXPECT_EQ(f.tracker.PendingStop(), Reason::UnsupportedPrompt);
}

TEST(ManagementSession, StatesReachTheOwnerOnceAndConnectedAsksForTheCounters) {
  Fixture f;
  f.Feed({">STATE:1,WAIT,,,,,,", ">STATE:2,WAIT,,,,,,", ">STATE:3,CONNECTED,SUCCESS,198.19.8.2,198.18.0.1,1194,,"});
  EXPECT_EQ(f.host.states, (std::vector<std::string>{"WAIT", "CONNECTED"}));
  EXPECT_EQ(f.host.commands, std::vector<std::string>{"status"});
  // The counters count once the reply is complete, not line by line.
  f.Feed({"OpenVPN STATISTICS", "TUN/TAP read bytes,516", "TUN/TAP write bytes,420"});
  EXPECT_TRUE(f.host.counters.empty());
  f.Feed({"END"});
  ASSERT_EQ(f.host.counters.size(), 1u);
  EXPECT_EQ(f.host.counters[0], std::make_pair(std::uint64_t{516}, std::uint64_t{420}));
  // An END that answers nothing of ours (another command's reply) is no status.
  f.Feed({"END"});
  EXPECT_EQ(f.host.counters.size(), 1u);
}

TEST(ManagementSession, OneStatusRequestAtATimeUntilItIsGivenUp) {
  Fixture f;
  f.session.RequestStatus(f.now);
  f.session.RequestStatus(f.now + 100ms);
  EXPECT_EQ(f.host.commands.size(), 1u);
  f.session.Tick(f.now + ManagementSession::kStatusReplyWait);
  f.session.RequestStatus(f.now + ManagementSession::kStatusReplyWait);
  EXPECT_EQ(f.host.commands.size(), 2u);
}

TEST(ManagementSession, AStateTheOwnerRefusesNeverReachesTheTracker) {
  Fixture f;
  f.host.refuseStates = true;
  f.Feed({">STATE:3,CONNECTED,SUCCESS,198.19.8.2,198.18.0.1,1194,,"});
  EXPECT_TRUE(f.host.states.empty());
  EXPECT_FALSE(f.tracker.EverConnected());
}
