#include "base/LoopWait.h"

#include <atomic>
#include <memory>
#include <thread>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include "platform/CrashDump.h"
#include "platform/HelperProgram.h"

namespace {

int g_depth = 0;

// Shared with the worker, which may finish after a loop that was left by
// other means has gone.
struct WaitState {
  std::atomic<bool> done{false};
  wxEventLoopBase* loop = nullptr;
};

} // namespace

void RunKeepingLoop(const std::function<void()>& work) {
  if (!wxTheApp || !wxThread::IsMain() || !wxEventLoopBase::GetActive() || !wxTheApp->GetTraits()) {
    work();
    return;
  }
  auto state = std::make_shared<WaitState>();
  std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
  state->loop = loop.get();
  std::thread worker([state, &work] {
    platform::PrepareThreadForCrashes();
    work();
    state->done = true;
    // The loop ends from inside itself: ScheduleExit belongs to its thread.
    wxTheApp->CallAfter([state] {
      if (state->loop && state->loop->IsRunning())
        state->loop->ScheduleExit();
    });
  });
  // Only the active loop can be told to end, and the worker's word finds
  // this one active only when nothing runs above it: a wait whose work ends
  // while another wait's loop or a modal window's runs above it is told
  // again, by this tick, once its loop is the active one.
  wxTimer nudge;
  nudge.Bind(wxEVT_TIMER, [state](wxTimerEvent&) {
    if (state->done && state->loop && state->loop->IsRunning())
      state->loop->ScheduleExit();
  });
  nudge.Start(50);
  ++g_depth;
  // A loop left for another reason comes back here while the work still
  // runs.
  while (!state->done)
    loop->Run();
  nudge.Stop();
  state->loop = nullptr;
  --g_depth;
  worker.join();
}

int LoopWaitsInFlight() {
  return g_depth;
}

void WaitForHelpersKeepingLoop() {
  platform::SetHelperWaiter([](const std::function<void()>& run) { RunKeepingLoop(run); });
}
