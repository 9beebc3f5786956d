#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>

#include <glib.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include "vpn/EngineProcess.h"

namespace {

// Runs the event loop until done() or the time is up; false on time-out. The
// client's loop is GTK's, on GLib's main context, where the child watches
// are: this console loop runs that context too.
template <typename Pred> bool RunUntil(Pred done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  wxEventLoop loop;
  wxEventLoopActivator active(&loop);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    loop.DispatchTimeout(50);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (wxTheApp)
      wxTheApp->ProcessPendingEvents();
  }
  return true;
}

// Exit codes by process id, as each starter heard them.
struct Ends {
  std::map<long, int> codes;
  EngineEndHandler Handler() {
    return [this](long pid, int code) { codes[pid] = code; };
  }
};

std::vector<wxString> Shell(const char* script) {
  return {"/bin/sh", "-c", script};
}

} // namespace

TEST(EngineProcesses, EachEndReachesWhoStartedIt) {
  EngineProcesses engines;
  Ends connection, trial;
  const long first = engines.Start(Shell("exit 3"), connection.Handler());
  const long second = engines.Start(Shell("sleep 0.2; exit 7"), trial.Handler());
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(RunUntil([&] { return connection.codes.size() == 1 && trial.codes.size() == 1; }));
  EXPECT_EQ(connection.codes[first], 3);
  EXPECT_EQ(trial.codes[second], 7);
  EXPECT_EQ(engines.RunningCount(), 0u);
}

TEST(EngineProcesses, KilledAndDetachedEndsAreStillReported) {
  EngineProcesses engines;
  Ends ends;
  const long killed = engines.Start(Shell("exec sleep 30"), ends.Handler());
  const long detached = engines.Start(Shell("sleep 0.3; exit 4"), ends.Handler());
  ASSERT_GT(killed, 0);
  ASSERT_GT(detached, 0);
  engines.Kill(killed);
  engines.Detach(detached);
  ASSERT_TRUE(RunUntil([&] { return ends.codes.size() == 2; }));
  EXPECT_EQ(ends.codes[killed], -SIGTERM) << "a process killed by a signal ends with minus its number";
  EXPECT_EQ(ends.codes[detached], 4);
}

TEST(EngineProcesses, AProgramThatCannotStartEndsAtOnceOrIsNotStarted) {
  EngineProcesses engines;
  Ends ends;
  EXPECT_EQ(engines.Start({}, ends.Handler()), 0) << "no program, no process";
  // Such a child may end before the start returns; each end is told once,
  // after the start, and nothing of it is touched afterwards.
  std::vector<long> pids;
  for (int i = 0; i < 20; ++i)
    if (const long pid = engines.Start({"/nonexistent/sorvanevpn"}, ends.Handler()); pid > 0)
      pids.push_back(pid);
  ASSERT_TRUE(RunUntil([&] { return ends.codes.size() == pids.size(); }));
  for (long pid : pids)
    EXPECT_NE(ends.codes[pid], 0) << pid;
  EXPECT_EQ(engines.RunningCount(), 0u);
}

TEST(EngineProcesses, AnEndAfterTheOwnerIsGoneReachesNobody) {
  Ends ends;
  long pid = 0;
  {
    EngineProcesses engines;
    pid = engines.Start(Shell("sleep 0.2"), ends.Handler());
    ASSERT_GT(pid, 0);
  }
  // Wait for the child to be reaped by its watch; nothing must be called.
  RunUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_TRUE(ends.codes.empty());
}

TEST(EngineProcesses, WaitForEndsReportsWithoutTheLoopAndStopsAtItsLimit) {
  EngineProcesses engines;
  Ends ends;
  const long quick = engines.Start(Shell("sleep 0.2; exit 5"), ends.Handler());
  const long slow = engines.Start(Shell("exec sleep 30"), ends.Handler());
  ASSERT_GT(quick, 0);
  ASSERT_GT(slow, 0);
  engines.WaitForEnds(3000);
  EXPECT_EQ(ends.codes[quick], 5);
  EXPECT_EQ(ends.codes.count(slow), 0u);
  EXPECT_EQ(engines.RunningCount(), 1u) << "an engine that runs on is given up at the limit";
  engines.Kill(slow);
  engines.WaitForEnds(10000);
  EXPECT_EQ(ends.codes[slow], -SIGTERM);
  EXPECT_EQ(engines.RunningCount(), 0u);
}
