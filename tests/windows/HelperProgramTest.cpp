#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "WinTestHelpers.h"
#include "platform/HelperProgram.h"

namespace {

const std::string kStub = NativePath(SORVANE_STUB_HELPER);

// Takes the request by value because the run empties the string it is given; the caller's copy
// survives for comparing with the reply. The mode is removed again afterwards so that it can't
// leak into a later run.
platform::HelperRun RunStub(const char* mode, std::string request, size_t cap, int timeoutMs) {
  SetEnvironmentVariableA("SORVANE_STUB", mode);
  platform::HelperRun run = platform::RunHelperProgram(kStub, request, cap, timeoutMs);
  SetEnvironmentVariableA("SORVANE_STUB", nullptr);
  EXPECT_TRUE(request.empty()) << "the request is wiped";
  return run;
}

} // namespace

TEST(HelperProgramWin, OutcomesOfTheStandIn) {
  using Outcome = platform::HelperRun::Outcome;
  struct Case {
    const char* mode;
    std::string request;
    size_t cap;
    int timeoutMs;
    Outcome outcome;
    std::string detail;
  };
  // The explicit length 22 keeps the zero inside the text, where a plain C string would stop after
  // 7 bytes, and also takes in the literal's closing zero. The flood cap 1 << 20 is the 1048576
  // named in its message.
  const Case cases[] = {
      {"echo", std::string("request\0with a zero\r\n", 22), 1024, 10000, Outcome::Replied, ""},
      {"exit3", "x", 1024, 10000, Outcome::Failed, "ended with exit status 3"},
      {"flood", "x", 1 << 20, 10000, Outcome::TooLarge, "the reply is larger than 1048576 bytes"},
      {"hang", "x", 1024, 500, Outcome::Failed, "no reply within 500 ms"},
      // More than a pipe holds, to a helper that never reads it.
      {"deaf", std::string(8 << 20, 'r'), 1024, 500, Outcome::Failed, "the request could not be given"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const platform::HelperRun run = RunStub(c.mode, c.request, c.cap, c.timeoutMs);
    EXPECT_EQ(run.outcome, c.outcome) << c.mode << ": " << run.detail;
    // Only the beginning is compared, so a detail may go on after the expected words; an empty
    // expectation accepts any detail.
    EXPECT_EQ(run.detail.substr(0, c.detail.size()), c.detail) << c.mode;
    if (c.outcome == Outcome::Replied)
      EXPECT_EQ(run.output, c.request);
    else
      EXPECT_TRUE(run.output.empty()) << c.mode;
    // Killed, not waited for: the stand-in would sleep a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.mode;
  }
}

TEST(HelperProgramWin, MissingProgramIsNotStarted) {
  std::string request = "secret";
  const platform::HelperRun run = platform::RunHelperProgram("C:\\no\\such\\helper.exe", request, 1024, 1000);
  EXPECT_EQ(run.outcome, platform::HelperRun::Outcome::NotStarted);
  EXPECT_FALSE(run.startError.empty());
  EXPECT_TRUE(request.empty());
}

TEST(HelperProgramWin, CancelFromAnotherThreadEndsTheRun) {
  // Declared before the thread that uses it and joined before it goes away. The 300 ms delay lets
  // the run get under way first.
  platform::HelperCancel cancel;
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.Cancel();
  });
  platform::HelperRun run;
  {
    platform::HelperCancelScope scope(cancel);
    // A time limit of 0 must not end the run by itself, or the outcome would be Failed and not
    // Cancelled.
    run = RunStub("hang", "x", 1024, 0);
  }
  canceller.join();
  EXPECT_EQ(run.outcome, platform::HelperRun::Outcome::Cancelled) << run.detail;
  // Until it is reset, runs in its scope don't start.
  {
    platform::HelperCancelScope scope(cancel);
    EXPECT_EQ(RunStub("echo", "x", 1024, 1000).outcome, platform::HelperRun::Outcome::Cancelled);
    cancel.Reset();
    EXPECT_EQ(RunStub("echo", "x", 1024, 10000).outcome, platform::HelperRun::Outcome::Replied);
  }
}

TEST(HelperProgramWin, HelperPathIsBesideTheExecutableUnlessNamed) {
  const std::string path = platform::HelperPath("sorvanevpn-transfer", "SORVANE_TEST_NO_SUCH_VARIABLE");
  EXPECT_NE(path.find("sorvanevpn-transfer.exe"), std::string::npos) << path;
  // A path from the variable is returned as it stands, with no folder or ".exe" added.
  SetEnvironmentVariableA("SORVANE_TEST_HELPER", "C:\\elsewhere\\helper.exe");
  EXPECT_EQ(platform::HelperPath("sorvanevpn-transfer", "SORVANE_TEST_HELPER"), "C:\\elsewhere\\helper.exe");
  SetEnvironmentVariableA("SORVANE_TEST_HELPER", nullptr);
}
