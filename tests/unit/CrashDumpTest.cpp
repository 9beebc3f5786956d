/*
 * Crashes child processes on purpose and checks what the fatal signal handlers leave behind.
 * CrashChild forks, installs the handlers in the child, triggers one Fault and gathers the exit
 * status, log, dump and marker file into an Outcome for the test to examine. The shutdown hook
 * passed in decides how the child ends: MarkingShutdown records the result text it was given and
 * exits, CrashingShutdown faults again. Handlers are installed after the fork, so the test
 * program's own signal handling stays as it was.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TestHelpers.h"
#include "platform/CrashDump.h"

// Each crash happens in a child process made for it; the parent reads what
// the handler left behind.
namespace {

// A global because the shutdown hook is a plain function pointer and can't carry state. Set before
// the fork, so the child has its own copy.
std::string g_marker;

// Read at run time, so the compiler can't see the write goes nowhere.
int* volatile g_nowhere = nullptr;

__attribute__((noinline)) void WriteThroughNull() {
  *g_nowhere = 1;
}

// Never reached: 2^30 frames of at least 4096 bytes would need 4 TiB of stack. Being volatile, it
// stops the compiler from working out how the recursion ends.
volatile int g_depthLimit = 1 << 30;
__attribute__((noinline)) int Overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > g_depthLimit)
    return 0;
  // Using the frame after the call prevents a tail call, which would turn the recursion into a
  // loop that needs no more stack.
  return Overflow(depth + 1) + frame[0];
}

void MarkingShutdown(const char* result) {
  int fd = open(g_marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ssize_t ignored = write(fd, result, strlen(result));
    (void)ignored;
    close(fd);
  }
  // Status 3 shows that this hook ended the process. _exit skips the exit handlers and stream
  // buffers the child inherited from the test program.
  _exit(3);
}

void CrashingShutdown(const char*) {
  WriteThroughNull();
}

// An exit status keeps only the low 8 bits, so the parent sees 256 - 5 = 251.
int MinusFive() {
  return -5;
}

enum class Fault { NullWrite, NullWriteInThread, StackOverflow, Abort, DivideByZero };

void Crash(Fault fault) {
  switch (fault) {
  case Fault::NullWrite:
    WriteThroughNull();
    break;
  case Fault::NullWriteInThread: {
    std::thread worker([] {
      // Has to run in the new thread itself, before the fault.
      platform::PrepareThreadForCrashes();
      WriteThroughNull();
    });
    // Keeps the main thread waiting, so the crash really happens while another thread is current.
    worker.join();
    break;
  }
  case Fault::StackOverflow:
    Overflow(0);
    break;
  case Fault::Abort:
    abort();
  case Fault::DivideByZero:
    // Nothing is divided: the signal is raised directly, which doesn't depend on how the processor
    // treats a division by zero.
    raise(SIGFPE);
    break;
  }
}

struct Outcome {
  int status = -1;
  std::string log, dump, marker;
};

Outcome CrashChild(const TempFolder& folder, Fault fault, void (*shutdown)(const char*), bool dumpPathSet = true) {
  const std::string log = folder.Str() + "/log";
  const std::string dump = folder.Str() + "/memory_dump.dmp";
  g_marker = folder.Str() + "/shutdown";
  pid_t child = fork();
  // The child must never return into the test framework, so each path out of this block ends the
  // process. 100 means the handlers couldn't be installed, 101 that the fault didn't end the
  // child.
  if (child == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    platform::SetCrashLogDescriptor(fd);
    platform::SetCrashDumpHeader("Versions:\n\ttest\n");
    platform::SetCrashDumpPath(dumpPathSet ? dump.c_str() : "");
    platform::CrashHooks hooks;
    hooks.shutdown = shutdown;
    hooks.exitStatus = MinusFive;
    if (!platform::InstallFatalSignalHandlers(hooks))
      _exit(100);
    Crash(fault);
    _exit(101);
  }
  Outcome outcome;
  int status = 0;
  waitpid(child, &status, 0);
  // Death by a signal is moved above the 0 to 255 range of exit statuses: an unhandled SIGSEGV
  // would read as 1011.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  outcome.log = ReadFile(wxString::FromUTF8(log.c_str()));
  outcome.dump = ReadFile(wxString::FromUTF8(dump.c_str()));
  outcome.marker = ReadFile(wxString::FromUTF8(g_marker.c_str()));
  return outcome;
}

} // namespace

TEST(CrashDump, EveryFatalSignalWritesTheDumpAndRunsTheShutdown) {
  const struct {
    const char* name;
    Fault fault;
    const char* signal;
    bool mainThread;
  } cases[] = {
      {"null write", Fault::NullWrite, "Signal: 11 (SIGSEGV)", true},
      {"null write in a thread", Fault::NullWriteInThread, "Signal: 11 (SIGSEGV)", false},
      {"stack overflow", Fault::StackOverflow, "Signal: 11 (SIGSEGV)", true},
      {"abort", Fault::Abort, "Signal: 6 (SIGABRT)", true},
      {"SIGFPE", Fault::DivideByZero, "Signal: 8 (SIGFPE)", true},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    Outcome outcome = CrashChild(folder, c.fault, MarkingShutdown);
    // The shutdown ended the process.
    EXPECT_EQ(outcome.status, 3) << c.name;
    EXPECT_EQ(outcome.marker, "Correctly saved memory dump file") << c.name;
    EXPECT_NE(outcome.log.find("): ********* Memory dump result: Correctly saved memory dump file\n"),
              std::string::npos)
        << c.name << ": " << outcome.log;
    // rfind with position 0 matches only at the very start: the header comes before everything
    // else.
    EXPECT_EQ(outcome.dump.rfind("Versions:\n\ttest\n", 0), 0u) << c.name;
    size_t at = 0;
    // Each search starts where the last part was found, so this checks the order of the sections
    // as well as their presence.
    for (const char* part : {c.signal, "Fault address: 0x", "Program counter: 0x", "Thread: ", "Backtrace:\n",
                             "Memory map:\n", "[stack]", "End of dump\n"}) {
      size_t found = outcome.dump.find(part, at);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << part << " in\n" << outcome.dump;
      at = found;
    }
    // Only the 60 characters from "Thread: " on, so that "(main)" somewhere in the backtrace or
    // memory map doesn't count.
    const std::string thread = outcome.dump.substr(outcome.dump.find("Thread: "), 60);
    EXPECT_EQ(thread.find("(main)") != std::string::npos, c.mainThread) << c.name << ": " << thread;
    EXPECT_EQ(FileMode(folder.Path() + "memory_dump.dmp"), 0600) << c.name;
  }
}

TEST(CrashDump, NullWriteNamesAddressZero) {
  TempFolder folder;
  Outcome outcome = CrashChild(folder, Fault::NullWrite, MarkingShutdown);
  EXPECT_NE(outcome.dump.find("Fault address: 0x0000000000000000\n"), std::string::npos) << outcome.dump;
}

TEST(CrashDump, SecondCrashInTheShutdownEndsAtOnceWithTheStatus) {
  TempFolder folder;
  Outcome outcome = CrashChild(folder, Fault::NullWrite, CrashingShutdown);
  EXPECT_EQ(outcome.status, 251);
  const size_t result = outcome.log.find("Memory dump result: Correctly saved memory dump file\n");
  // The result was logged before the hook ran, so the second crash doesn't cost the first one's
  // dump.
  ASSERT_NE(result, std::string::npos) << outcome.log;
  // The message is 43 characters long and is the last thing in the log, with no newline after it.
  EXPECT_EQ(outcome.log.substr(outcome.log.size() - 43), "Recursive crash handler called. Bailing out");
}

TEST(CrashDump, DumpThatCannotBeCreatedIsReportedWithErrno) {
  TempFolder folder;
  // A folder that is not there: ENOENT, the same path as any refusal.
  Outcome outcome = CrashChild(folder, Fault::NullWrite, MarkingShutdown, false);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.marker, "Can't create dump file: Error 2");
  EXPECT_NE(outcome.log.find("********* Memory dump result: Can't create dump file: Error 2\n"), std::string::npos)
      << outcome.log;
}

TEST(CrashDump, DumpReplacesALinkInsteadOfFollowingIt) {
  TempFolder folder;
  const wxString victim = folder.Write("victim", "keep me");
  ASSERT_EQ(symlink(victim.utf8_str().data(), (folder.Str() + "/memory_dump.dmp").c_str()), 0);
  Outcome outcome = CrashChild(folder, Fault::NullWrite, MarkingShutdown);
  // The link's target is untouched, while reading the dump path gives a real dump: a new file has
  // taken the link's place.
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_NE(outcome.dump.find("Backtrace:"), std::string::npos);
}
