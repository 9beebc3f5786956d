/*
 * Runs the tasks one after another and keeps what the dialog shows. The first OnButton starts task
 * 0; after that OnTaskEvent translates each status through MeaningOfTaskStatus and either starts
 * the next task or calls Finish. A click or close request during a task only asks it to stop, and
 * the run ends when that task reports. m_current ties it together: a row number while a task runs,
 * negative before and after.
 */
#include "nettest/ItemizedProgressRun.h"

#include <wx/intl.h>

#include "base/Translate.h"
#include "nettest/RQItemizedProgressTask.h"

TaskStatusMeaning MeaningOfTaskStatus(int status) {
  TaskStatusMeaning m;
  switch (status) {
  case TaskProgress:
    m.logOnly = true;
    break;
  case TaskSucceeded:
  case TaskAccepted:
    m.icon = RowIcon::Done;
    break;
  case TaskWarning:
    m.icon = RowIcon::Warning;
    m.problem = true;
    break;
  case TaskFailed:
  case TaskError:
    m.icon = RowIcon::Error;
    m.error = m.problem = m.endsRun = true;
    break;
  case TaskCancelled:
    m.icon = RowIcon::Error;
    m.problem = m.endsRun = true;
    break;
  default:
    // A status nobody defined: stop rather than guess.
    m.problem = m.endsRun = true;
    break;
  }
  return m;
}

wxString TaskLogLine(const wxDateTime& when, int taskId, const wxString& message) {
  return when.Format("%Y-%m-%d") + " " + when.Format("%H:%M:%S") + wxString::Format(": (%i) ", taskId + 1) + message +
         "\n";
}

ItemizedProgressRun::ItemizedProgressRun(const std::vector<CRQItemizedProgressTask*>& tasks)
    : m_tasks(tasks), m_icons(tasks.size(), RowIcon::Pending), m_buttonLabel(_("Starting...")) {}

void ItemizedProgressRun::OnButton() {
  if (m_endResult)
    return;
  if (!m_started) {
    m_started = true;
    m_buttonEnabled = true;
    m_buttonLabel = _("Cancel");
    m_header = _("Please wait while the tests are performed...");
    if (m_tasks.empty())
      Finish(false);
    else
      StartTask(0);
    return;
  }
  // Nothing is running any more, so this click is on "Close" and ends the dialog.
  if (m_current < 0) {
    m_endResult = Result();
    return;
  }
  StopTask(m_current);
}

void ItemizedProgressRun::OnCloseRequest() {
  if (m_endResult)
    return;
  if (!m_started || m_current < 0) {
    m_endResult = Result();
    return;
  }
  // Set before StopTask, which returns early when a stop is already under way. The close is then
  // still remembered, and Finish ends the dialog instead of offering "Close".
  m_closeRequested = true;
  StopTask(m_current);
}

void ItemizedProgressRun::StartTask(int index) {
  // Set before Start, so that an event arriving during that call already matches the running row.
  m_current = index;
  m_stopping = false;
  m_icons[index] = RowIcon::Running;
  if (!m_tasks[index]->Start()) {
    // Nothing will report for it: the run is over, as after a failure.
    m_icons[index] = RowIcon::Error;
    if (!m_tasks[index]->IsFinished()) {
      m_error = m_hadProblems = m_detailsOpen = true;
      Finish(true);
    }
  }
}

void ItemizedProgressRun::StopTask(int index) {
  // One stop per task: a second click or close finds the button disabled.
  if (m_stopping)
    return;
  m_stopping = true;
  m_tasks[index]->Stop();
  m_buttonLabel = _("Stopping...");
  m_buttonEnabled = false;
  m_header = _("Please wait while the running test is cancelled...");
}

void ItemizedProgressRun::OnTaskEvent(int taskId, int status, const wxString& message, const wxDateTime& when) {
  // Logged before the checks below, so lines for unknown rows or after the end are kept too.
  m_log += TaskLogLine(when, taskId, message);
  if (m_endResult || taskId < 0 || static_cast<size_t>(taskId) >= m_tasks.size())
    return;
  const TaskStatusMeaning meaning = MeaningOfTaskStatus(status);
  if (meaning.logOnly)
    return;
  // A late event of a task that is no longer the running one changes nothing
  // but the log.
  if (taskId != m_current)
    return;
  if (meaning.icon)
    m_icons[taskId] = *meaning.icon;
  // Both flags stay set once raised: a warning in row 0 keeps the details open though row 1
  // succeeds.
  m_error = m_error || meaning.error;
  m_hadProblems = m_hadProblems || meaning.problem;
  if (m_hadProblems)
    m_detailsOpen = true;
  // After a close request no further task starts, even if this one succeeded; the run then counts
  // as interrupted.
  if (meaning.endsRun)
    Finish(true);
  else if (static_cast<size_t>(taskId) + 1 < m_tasks.size() && !m_closeRequested)
    StartTask(taskId + 1);
  else
    Finish(m_closeRequested);
}

void ItemizedProgressRun::Finish(bool interrupted) {
  // Must be negative from here on, because OnButton, OnCloseRequest and IsOver take that as the
  // sign that no task runs.
  m_current = interrupted ? -2 : -1;
  m_stopping = false;
  if (m_closeRequested) {
    m_endResult = Result();
    return;
  }
  m_buttonEnabled = true;
  m_buttonLabel = _("Close");
  if (m_error)
    m_header = _("One of the tests reported an error");
  else if (interrupted)
    m_header = _("The test was interrupted by the user");
  else
    m_header = _("All tests finished execution");
}
