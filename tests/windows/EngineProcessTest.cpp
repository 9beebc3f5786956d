// The engine processes on Windows: each end reaches who started it, with the
// process's exit code, through the event loop and, once the loop is over,
// through WaitForEnds.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <map>

#include <wx/app.h>
#include <wx/evtloop.h>

#include "WinTestHelpers.h"
#include "platform/NamedEvent.h"
#include "vpn/EngineProcess.h"

namespace {

const wxString kStandIn = wxString::FromUTF8(NativePath(SORVANE_STUB_ENGINE).c_str());

// Runs a wxEventLoop of its own, made the active one for the length of the call, until the
// predicate holds or the limit passes. The predicate is tried before the clock, so a condition
// that already holds returns true without dispatching anything. Ends must be waited for this way
// because a sleeping test would leave their events undelivered.
template <typename Pred> bool RunUntil(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  wxEventLoop loop;
  wxEventLoopActivator active(&loop);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    // Waits at most 50 ms for an event, so the predicate and the limit are looked at again even
    // when nothing arrives.
    loop.DispatchTimeout(50);
    if (wxTheApp)
      wxTheApp->ProcessPendingEvents();
  }
  return true;
}

// Collects exit codes by pid. The handler captures this object's address, so the object must stay
// where it is while an end can still be delivered.
struct Ends {
  std::map<long, int> codes;
  EngineEndHandler Handler() {
    return [this](long pid, int code) { codes[pid] = code; };
  }
};

// Ends at once with 1: no window of that class comes.
std::vector<wxString> QuickFailure() {
  return {kStandIn, "--wait-window", "NoSuchWindowClass", "0"};
}

} // namespace

TEST(EngineProcesses, EachEndReachesWhoStartedItWithItsExitCode) {
  EngineProcesses engines;
  Ends connection, trial;
  const long first = engines.Start(QuickFailure(), connection.Handler());
  const long second = engines.Start({kStandIn, "--kill-switch", "status"}, trial.Handler());
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(RunUntil([&] { return connection.codes.size() == 1 && trial.codes.size() == 1; }));
  EXPECT_EQ(connection.codes[first], 1);
  EXPECT_EQ(trial.codes[second], 5) << "the stand-in without its service";
  EXPECT_EQ(engines.RunningCount(), 0u);
}

TEST(EngineProcesses, AProgramThatCannotStartIsNotStarted) {
  EngineProcesses engines;
  Ends ends;
  EXPECT_EQ(engines.Start({}, ends.Handler()), 0);
  EXPECT_EQ(engines.Start({"C:\\nonexistent\\sorvanevpn.exe", "--verb", "5"}, ends.Handler()), 0);
  EXPECT_EQ(engines.RunningCount(), 0u);
}

TEST(EngineProcesses, WaitForEndsReportsWithoutTheLoopAndStopsAtItsLimit) {
  platform::NamedEvent stop("sorvane_engine_process_test");
  ASSERT_TRUE(stop.Create(false));
  const std::string folder = NativePath(testing::TempDir());
  const wxString status = wxString::FromUTF8((folder + "\\engine-process-status.log").c_str());
  const wxString log = wxString::FromUTF8((folder + "\\engine-process.log").c_str());
  EngineProcesses engines;
  Ends ends;
  const long engine = engines.Start({kStandIn, "--log", log, "--config", "x", "--auth-user-pass", "x", "--remote",
                                     "198.18.1.1", "--port", "1194", "--service", "sorvane_engine_process_test", "0",
                                     "--status", status, "2"},
                                    ends.Handler());
  ASSERT_GT(engine, 0);
  engines.WaitForEnds(300);
  EXPECT_EQ(engines.RunningCount(), 1u) << "an engine that runs on is given up at the limit";
  EXPECT_TRUE(ends.codes.empty());
  // The stop the client asks for at its exit.
  ASSERT_TRUE(stop.Signal());
  // No event loop runs here, so the code can only arrive through WaitForEnds itself.
  engines.WaitForEnds(20000);
  EXPECT_EQ(engines.RunningCount(), 0u);
  EXPECT_EQ(ends.codes[engine], 0);
  // Its posted end, now late, reaches nobody twice.
  RunUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(ends.codes.size(), 1u);
}

TEST(EngineProcesses, KillEndsAnEngineThatIgnoresItsEvent) {
  EngineProcesses engines;
  Ends ends;
  const long waiting = engines.Start({kStandIn, "--wait-window", "NoSuchWindowClass", "60"}, ends.Handler());
  ASSERT_GT(waiting, 0);
  engines.Kill(waiting);
  ASSERT_TRUE(RunUntil([&] { return ends.codes.size() == 1; }));
  EXPECT_EQ(ends.codes[waiting], 1);
}
