#include "app/CrashOnDemand.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <wx/app.h>
#include <wx/thread.h>

#include "base/KXLog.h"
#include "platform/CrashDump.h"
#ifdef _WIN32
#include <wx/timer.h>

#include "platform/NamedEvent.h"
#endif

namespace {

std::string g_kind;
volatile int g_depthLimit = 1 << 30;

// Named functions, not lambdas, so a symbolized dump shows where it went wrong.
// Read at run time, so the compiler can't see the write goes nowhere.
int* volatile g_nowhere = nullptr;

__attribute__((noinline)) void CrashByNullWrite() {
  *g_nowhere = 1;
}

#ifdef _WIN32
// The recursion must not become a loop.
__attribute__((noinline, optimize("no-optimize-sibling-calls")))
#else
__attribute__((noinline))
#endif
int CrashByStackOverflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > g_depthLimit)
    return 0;
  return CrashByStackOverflow(depth + 1) + frame[0];
}

class CrashingThread : public wxThread {
public:
  CrashingThread() : wxThread(wxTHREAD_DETACHED) {}

protected:
  ExitCode Entry() override {
    platform::PrepareThreadForCrashes();
    CrashByNullWrite();
    return nullptr;
  }
};

void OnCrashSignal(int) {
  LogMessage("Crash on demand: %s\n", g_kind.c_str());
  if (g_kind == "worker") {
    auto* thread = new CrashingThread;
    if (thread->Run() != wxTHREAD_NO_ERROR)
      delete thread;
  } else if (g_kind == "overflow") {
    CrashByStackOverflow(0);
  } else if (g_kind == "abort") {
    std::abort();
  } else {
    CrashByNullWrite();
  }
}

#ifdef _WIN32
// Windows has no SIGUSR2: the tests set the named event
// "sorvanevpn_test_crash" instead, which the main thread looks at.
wxTimer* g_crashWatch = nullptr;
#endif

} // namespace

void ArmCrashOnDemand() {
  const char* kind = getenv("SORVANEVPN_TEST_CRASH");
  if (!kind || !*kind)
    return;
  g_kind = kind;
#ifdef _WIN32
  static platform::NamedEvent event("sorvanevpn_test_crash");
  if (!event.Create(false))
    return;
  g_crashWatch = new wxTimer;
  g_crashWatch->Bind(wxEVT_TIMER, [](wxTimerEvent&) {
    if (event.IsSignalled()) {
      event.Reset();
      OnCrashSignal(0);
    }
  });
  g_crashWatch->Start(100);
  LogMessage("Crash on demand armed: the event sorvanevpn_test_crash crashes (%s)\n", g_kind.c_str());
#else
  if (wxTheApp)
    wxTheApp->SetSignalHandler(SIGUSR2, OnCrashSignal);
  LogMessage("Crash on demand armed: SIGUSR2 crashes (%s)\n", g_kind.c_str());
#endif
}

void CrashOnDemandDuringShutdown() {
  if (g_kind == "recursive")
    CrashByNullWrite();
}
