#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/NamedEvent.h"

// The engine opens the exit event by its name in the session's namespace:
// what it does with the kernel's own calls is seen here.
TEST(NamedEventWin, ManualResetKernelEventOfTheSession) {
  platform::NamedEvent creator("sorvanevpn_test_exit_event");
  ASSERT_TRUE(creator.Create(false));
  HANDLE engine = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Local\\sorvanevpn_test_exit_event");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(WaitForSingleObject(engine, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_TRUE(creator.Signal());
  // Manual reset: it stays signalled for every waiter until reset.
  EXPECT_EQ(WaitForSingleObject(engine, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(engine, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(creator.Reset());
  EXPECT_EQ(WaitForSingleObject(engine, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Set by the other side, seen here.
  SetEvent(engine);
  EXPECT_TRUE(creator.IsSignalled());
  // A creator starts from the state it asks for, whatever was left.
  platform::NamedEvent again("sorvanevpn_test_exit_event");
  ASSERT_TRUE(again.Create(false));
  EXPECT_FALSE(creator.IsSignalled());
  CloseHandle(engine);
}

TEST(NamedEventWin, WaitSeesASignalFromAnotherThread) {
  platform::NamedEvent event("sorvanevpn-test-stop-me");
  ASSERT_TRUE(event.Create(false));
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::NamedEvent other("sorvanevpn-test-stop-me");
    other.Open();
    other.Signal();
  });
  EXPECT_TRUE(event.Wait(5000));
  signaller.join();
  EXPECT_FALSE(platform::NamedEvent("sorvanevpn-test-unsignalled").Wait(50));
}

TEST(NamedEventWin, NamesThatCouldBePathsAreRefused) {
  for (const char* name : {"", "..\\escape", "a\\b", "Global\\x", ".hidden", "with space"}) {
    platform::NamedEvent event(name);
    std::string error;
    EXPECT_FALSE(event.Create(false, &error)) << name;
    EXPECT_FALSE(event.IsOpen()) << name;
  }
}
