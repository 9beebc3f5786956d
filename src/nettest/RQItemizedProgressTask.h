#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>
#include <wx/timer.h>

#include "platform/HelperProgram.h"

// The task framework of the itemized progress dialog: tasks that run one
// after another and tell the dialog what they do only through events posted
// to it, so that no worker thread ever touches a window.

// A task's status, as its events carry it. Other values may arrive too: the
// dialog treats them as a stop of the run.
enum TaskStatus : int {
  TaskSucceeded = 0,
  TaskFailed = -1,
  TaskError = -2,
  TaskWarning = -3,
  TaskAccepted = -4,
  TaskNotFinished = -5,
  TaskCancelled = -7,
  TaskProgress = -8,
};

// Posted by a task to its dialog: a progress line (TaskProgress) or the
// task's end with its status and final text. Carries copies only, so it can
// cross threads.
class CRQProgressTaskEvent : public wxEvent {
public:
  CRQProgressTaskEvent(int taskId, int status, const wxString& message);
  wxEvent* Clone() const override { return new CRQProgressTaskEvent(*this); }
  int TaskId() const { return m_taskId; }
  int Status() const { return m_status; }
  const wxString& Message() const { return m_message; }

private:
  int m_taskId;
  int m_status;
  wxString m_message;
};

wxDECLARE_EVENT(EVT_RQ_PROGRESS_TASK, CRQProgressTaskEvent);

inline constexpr const char* kTaskCancelledText = "The operation was cancelled by the user";

class CRQItemizedProgressTask {
public:
  CRQItemizedProgressTask() = default;
  CRQItemizedProgressTask(const CRQItemizedProgressTask&) = delete;
  CRQItemizedProgressTask& operator=(const CRQItemizedProgressTask&) = delete;
  virtual ~CRQItemizedProgressTask() = default;

  // Begins the task; false when it could not be started.
  virtual bool Start() = 0;
  // Asks the running task to end early; its final event follows.
  virtual bool Stop() = 0;
  // The title of the task's row.
  virtual wxString Describe() const = 0;
  virtual int GetTaskId() const;
  // A progress line for the details log.
  virtual void ReportProgress(const wxString& message);

  // The dialog that hears the task, and the task's row.
  void Assign(wxEvtHandler* sink, int taskId);
  int GetStatus() const { return m_status; }
  wxString GetMessage() const { return m_message; }
  bool IsFinished() const { return m_finished; }

protected:
  // The task's body.
  virtual void Run() = 0;
  // Marks the task finished and posts its status and message.
  void ReportFinished();

  int m_status = TaskNotFinished;
  wxString m_message;

private:
  std::atomic<bool> m_finished{false};
  int m_taskID = -1;
  wxEvtHandler* m_sink = nullptr;
};

// A task whose body runs on a worker thread of its own. A cancel is
// cooperative: the body looks at TestDestroy between its steps, and its
// waits and its transfer in flight end early. Stop does not wait for the body: the run goes on when the
// final event arrives. The task object waits for its thread when destroyed.
class CRQItemizedProgressThreadedTask : public CRQItemizedProgressTask {
public:
  ~CRQItemizedProgressThreadedTask() override;
  bool Start() override;
  bool Stop() override;

protected:
  bool TestDestroy() const { return m_cancel; }
  // Waits, ending early on a cancel; false when cancelled.
  bool SleepUnlessCancelled(int milliseconds);
  // A step for the main thread, run there after the body and before the
  // task's end is posted (what the program's own state needs).
  void InstallOnMainThread(std::function<void()> step) { m_mainThreadStep = std::move(step); }

private:
  void Entry();

  std::function<void()> m_mainThreadStep;

  std::thread m_thread;
  std::atomic<bool> m_cancel{false};
  platform::HelperCancel m_helperCancel;
  std::mutex m_wakeLock;
  std::condition_variable m_wake;
};

// A task driven on the GUI thread by a repeating poll timer and, for tasks
// that hold a child process, by that process's end.
class CRQItemizedProgressProcessTask : public CRQItemizedProgressTask, public wxEvtHandler {
public:
  explicit CRQItemizedProgressProcessTask(int pollMilliseconds);
  ~CRQItemizedProgressProcessTask() override;
  // Runs the preparation step, then polls.
  bool Start() override;
  // Stops polling and marks the task cancelled.
  bool Stop() override;
  virtual void StopPolling();

protected:
  virtual void OnPoll() = 0;
  // The child process ended with the code the system reported.
  virtual void OnProcessEnd(long pid, int exitCode) = 0;
  bool IsPolling() const { return m_timer.IsRunning(); }

private:
  int m_pollMilliseconds;
  wxTimer m_timer;
};
