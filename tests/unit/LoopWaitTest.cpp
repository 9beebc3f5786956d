#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>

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
