#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <thread>

#include "../service/ScopedEnvironment.h"
#include "TestHelpers.h"
#include "platform/NamedEvent.h"

TEST(NamedEvent, ManualResetSharedByName) {
  TempFolder folder;
  ScopedEnvironment env;
  env.Set("XDG_RUNTIME_DIR", folder.Str());
  platform::NamedEvent creator("sorvanevpn_exit_event");
  ASSERT_TRUE(creator.Create(false));
  platform::NamedEvent watcher("sorvanevpn_exit_event");
  ASSERT_TRUE(watcher.Open());
  EXPECT_FALSE(watcher.IsSignalled());
  EXPECT_FALSE(watcher.Wait(60));

  ASSERT_TRUE(creator.Signal());
  // Manual reset: it stays signalled for every waiter until reset.
  EXPECT_TRUE(watcher.Wait(0));
  EXPECT_TRUE(watcher.IsSignalled());
  EXPECT_EQ(FileMode(folder.Path() + "sorvanevpn"), 0700);

  ASSERT_TRUE(creator.Reset());
  EXPECT_FALSE(watcher.IsSignalled());
  EXPECT_TRUE(creator.Reset()) << "resetting a reset event succeeds";

  // A creator starts from the state it asks for, whatever an old run left.
  creator.Signal();
  platform::NamedEvent again("sorvanevpn_exit_event");
  ASSERT_TRUE(again.Create(false));
  EXPECT_FALSE(watcher.IsSignalled());
}

TEST(NamedEvent, WaitSeesASignalFromAnotherThread) {
  TempFolder folder;
  ScopedEnvironment env;
  env.Set("XDG_RUNTIME_DIR", folder.Str());
  platform::NamedEvent event("stop-me");
  ASSERT_TRUE(event.Create(false));
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::NamedEvent other("stop-me");
    other.Open();
    other.Signal();
  });
  EXPECT_TRUE(event.Wait(5000));
  signaller.join();
}

TEST(NamedEvent, NamesThatCouldBePathsAreRefused) {
  TempFolder folder;
  ScopedEnvironment env;
  env.Set("XDG_RUNTIME_DIR", folder.Str());
  for (const char* name : {"", "../escape", "a/b", ".hidden", "with space", "semi;colon"}) {
    platform::NamedEvent event(name);
    std::string error;
    EXPECT_FALSE(event.Create(false, &error)) << name;
    EXPECT_FALSE(event.Signal()) << name;
    EXPECT_FALSE(event.IsSignalled()) << name;
  }
}

namespace {

bool Readable(int fd, int timeoutMs) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

} // namespace

// A loop sleeps on the watch instead of looking on a timer: a signal from
// another process, given before or after the watch was made, must wake it
// (the first, because the loop looks once after making the watch).
TEST(NamedEvent, WatchWakesWhenTheEventIsSignalled) {
  TempFolder folder;
  ScopedEnvironment env;
  env.Set("XDG_RUNTIME_DIR", folder.Str());
  platform::NamedEvent creator("sorvanevpn_exit_event");
  ASSERT_TRUE(creator.Create(false));
  platform::NamedEvent waiter("sorvanevpn_exit_event");
  ASSERT_TRUE(waiter.Open());
  platform::NamedEventWatch watch(waiter);
  ASSERT_GE(watch.Fd(), 0);
  EXPECT_FALSE(Readable(watch.Fd(), 50));

  ASSERT_TRUE(creator.Signal());
  EXPECT_TRUE(Readable(watch.Fd(), 1000));
  watch.Drain();
  EXPECT_FALSE(Readable(watch.Fd(), 0)) << "drained";
  EXPECT_TRUE(waiter.IsSignalled());

  // Signalled again while already signalled (the file exists): still a wake.
  ASSERT_TRUE(creator.Signal());
  EXPECT_TRUE(Readable(watch.Fd(), 1000));
  watch.Drain();

  // A reset wakes nobody: a waiter waits for the signal only.
  ASSERT_TRUE(creator.Reset());
  EXPECT_FALSE(Readable(watch.Fd(), 50));
}

TEST(NamedEvent, WatchOfAnUnopenedEventHasNoDescriptor) {
  platform::NamedEvent unopened("never-opened");
  platform::NamedEventWatch watch(unopened);
  EXPECT_EQ(watch.Fd(), -1);
  watch.Drain();
}
