/*
 * Tasks tell their dialog what happens by queuing events to a sink. Assign must come before a task
 * with a sink reports, since GetTaskId asserts on the initial id of -1. In the threaded kind,
 * Start launches Entry, which runs the body, settles the status and posts the end, while Stop only
 * raises the cancel signals. The process kind runs its body inside Start and leaves what follows
 * to the poll timer.
 */
#include "nettest/RQItemizedProgressTask.h"

#include <chrono>

#include <wx/app.h>
#include <wx/intl.h>

#include "base/KXAssert.h"
#include "base/Translate.h"
#include "platform/CrashDump.h"

wxDEFINE_EVENT(EVT_RQ_PROGRESS_TASK, CRQProgressTaskEvent);

// Clone makes a deep copy of the text, so the queued event shares no string buffer with the
// posting thread.
CRQProgressTaskEvent::CRQProgressTaskEvent(int taskId, int status, const wxString& message)
    : wxEvent(-1, EVT_RQ_PROGRESS_TASK), m_taskId(taskId), m_status(status), m_message(message.Clone()) {}

int CRQItemizedProgressTask::GetTaskId() const {
  if (m_taskID == -1)
    ReportAssertFailure("RQItemizedProgressTask", 39, "GetTaskId", "m_taskID != -1", wxString());
  return m_taskID;
}

void CRQItemizedProgressTask::Assign(wxEvtHandler* sink, int taskId) {
  m_sink = sink;
  m_taskID = taskId;
}

void CRQItemizedProgressTask::ReportProgress(const wxString& message) {
  if (m_sink)
    wxQueueEvent(m_sink, new CRQProgressTaskEvent(GetTaskId(), TaskProgress, message));
}

void CRQItemizedProgressTask::ReportFinished() {
  // Set before the event is queued, so a handler of the final event already finds IsFinished true.
  m_finished = true;
  if (m_sink)
    wxQueueEvent(m_sink, new CRQProgressTaskEvent(GetTaskId(), m_status, m_message));
}

CRQItemizedProgressThreadedTask::~CRQItemizedProgressThreadedTask() {
  // Destroying a joinable std::thread ends the program, hence the join; cancelling first keeps
  // that wait short.
  if (m_thread.joinable()) {
    Stop();
    m_thread.join();
  }
}

bool CRQItemizedProgressThreadedTask::Start() {
  // A thread that has ended stays joinable until joined, so a second Start is refused even after
  // the body returned.
  if (m_thread.joinable())
    return false;
  m_cancel = false;
  m_helperCancel.Reset();
  try {
    m_thread = std::thread([this] {
      // A fault here (a stack overflow too) reaches the crash handler.
      platform::PrepareThreadForCrashes();
      const platform::HelperCancelScope cancellable(m_helperCancel);
      Entry();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool CRQItemizedProgressThreadedTask::Stop() {
  {
    // Without the lock, a sleeper could test the flag, miss the notify and sleep out its full
    // time.
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_cancel = true;
  }
  m_helperCancel.Cancel();
  m_wake.notify_all();
  return true;
}

bool CRQItemizedProgressThreadedTask::SleepUnlessCancelled(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_wakeLock);
  return !m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_cancel.load(); });
}

void CRQItemizedProgressThreadedTask::Entry() {
  Run();
  // A cancel overrides whatever status the body left, even success.
  if (TestDestroy() && m_status != TaskCancelled) {
    m_status = TaskCancelled;
    m_message = _(kTaskCancelledText);
  }
  if (m_mainThreadStep && wxTheApp) {
    wxTheApp->CallAfter([this] {
      m_mainThreadStep();
      ReportFinished();
    });
    return;
  }
  ReportFinished();
}

CRQItemizedProgressProcessTask::CRQItemizedProgressProcessTask(int pollMilliseconds)
    : m_pollMilliseconds(pollMilliseconds), m_timer(this) {
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnPoll(); });
}

CRQItemizedProgressProcessTask::~CRQItemizedProgressProcessTask() {
  m_timer.Stop();
}

bool CRQItemizedProgressProcessTask::Start() {
  // The body runs before the timer starts, so the first OnPoll finds the preparation done.
  Run();
  m_timer.Start(m_pollMilliseconds, wxTIMER_CONTINUOUS);
  return true;
}

bool CRQItemizedProgressProcessTask::Stop() {
  StopPolling();
  m_status = TaskCancelled;
  m_message = _(kTaskCancelledText);
  return true;
}

void CRQItemizedProgressProcessTask::StopPolling() {
  if (m_timer.IsRunning())
    m_timer.Stop();
}
