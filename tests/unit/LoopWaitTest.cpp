#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include "base/LoopWait.h"

namespace {

using namespace std::chrono_literals;

// Waits on the calling thread for flag, at most a few seconds.
bool Await(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return flag;
}

} // namespace

TEST(LoopWait, TheMainLoopDispatchesWhileTheWorkRuns) {
  wxEventLoop loop;
  std::atomic<bool> dispatched{false};
  bool seenByWork = false;
  int depthInside = -1, depthAfter = -1;
  std::thread::id workThread;
  wxTheApp->CallAfter([&] {
    RunKeepingLoop([&] {
      workThread = std::this_thread::get_id();
      // Blocks until the main thread has run an event: a wait that blocked
      // the main thread would never see it.
      wxTheApp->CallAfter([&] {
        depthInside = LoopWaitsInFlight();
        dispatched = true;
      });
      seenByWork = Await(dispatched);
    });
    depthAfter = LoopWaitsInFlight();
    loop.ScheduleExit();
  });
  loop.Run();
  EXPECT_TRUE(seenByWork);
  EXPECT_NE(workThread, std::this_thread::get_id()) << "the work went to a thread of its own";
  EXPECT_EQ(depthInside, 1);
  EXPECT_EQ(depthAfter, 0);
}

#ifndef _WIN32
// The Windows test program's console loop dispatches no timers.
// The start-up's keyring read waits while the sign-in's transfer starts a
// wait of its own above it; the keyring's work ends first. Both waits must
// still return: the first one's end came while the second one's loop was the
// active one.
TEST(LoopWait, AWaitWhoseWorkEndsUnderAnotherStillReturns) {
  wxEventLoop loop;
  std::atomic<bool> outerDone{false}, innerMayEnd{false};
  bool outerReturned = false, innerReturned = false;
  wxTheApp->CallAfter([&] {
    RunKeepingLoop([&] {
      // Ends once the inner wait has begun.
      wxTheApp->CallAfter([&] {
        RunKeepingLoop([&] {
          Await(outerDone);
          // The outer wait's end has been posted and dispatched meanwhile.
          std::this_thread::sleep_for(200ms);
          Await(innerMayEnd);
        });
        innerReturned = true;
      });
      std::this_thread::sleep_for(100ms);
    });
    outerReturned = true;
    loop.ScheduleExit();
  });
  // The outer work ends (after its 100 ms) while the inner wait runs; the
  // inner one is let go a little later.
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    outerDone = true;
    innerMayEnd = true;
  });
  // The test's own bound: a stuck wait fails instead of hanging the run
  // (each tick ends the loop that runs then).
  bool timedOut = false;
  wxTimer bound;
  bound.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    timedOut = true;
    if (wxEventLoopBase* active = wxEventLoopBase::GetActive())
      active->ScheduleExit();
  });
  bound.Start(5000);
  loop.Run();
  bound.Stop();
  release.join();
  EXPECT_TRUE(innerReturned);
  EXPECT_TRUE(outerReturned);
  EXPECT_FALSE(timedOut) << "the outer wait did not end by itself";
}
#endif

TEST(LoopWait, WithoutALoopOrOffTheMainThreadTheWorkRunsInPlace) {
  std::thread::id ran;
  RunKeepingLoop([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());

  std::thread other([&] {
    RunKeepingLoop([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id());
  });
  other.join();
}
