#pragma once

#include <optional>
#include <vector>

#include <wx/datetime.h>
#include <wx/string.h>

class CRQItemizedProgressTask;

// The itemized progress dialog without its widgets: which task runs, what
// each row, the header and the button show, and when the dialog ends. The
// dialog feeds it the clicks, the close requests and the task events, and
// shows what it says. Main thread only.

enum class RowIcon { Pending, Running, Done, Warning, Error };

// What one task status means to the run.
struct TaskStatusMeaning {
  bool logOnly = false;        // a progress line: nothing else changes
  std::optional<RowIcon> icon; // the row's new icon; none: unchanged
  bool error = false;          // the run's result becomes -1
  bool problem = false;        // the details pane opens
  bool endsRun = false;        // no further task starts
};

TaskStatusMeaning MeaningOfTaskStatus(int status);

// "2024-05-01 12:00:00: (2) message\n" for the task of row taskId.
wxString TaskLogLine(const wxDateTime& when, int taskId, const wxString& message);

class ItemizedProgressRun {
public:
  // The tasks are neither owned nor deleted; the dialog tells each its row.
  ItemizedProgressRun(const std::vector<CRQItemizedProgressTask*>& tasks);

  // The button, or the click posted when the dialog is shown.
  void OnButton();
  // The window's close request.
  void OnCloseRequest();
  // A task's event; the line is added to the log.
  void OnTaskEvent(int taskId, int status, const wxString& message, const wxDateTime& when);

  RowIcon Icon(size_t row) const { return m_icons.at(row); }
  size_t RowCount() const { return m_icons.size(); }
  const wxString& ButtonLabel() const { return m_buttonLabel; }
  bool ButtonEnabled() const { return m_buttonEnabled; }
  const wxString& Header() const { return m_header; }
  bool DetailsOpen() const { return m_detailsOpen; }
  const wxString& Log() const { return m_log; }
  // The running row; -1 after a normal end, -2 after an interrupted one.
  int CurrentIndex() const { return m_current; }
  bool IsOver() const { return m_current < 0 && m_started; }
  // Set once the dialog is to end, with its result: -1 when a task failed.
  std::optional<int> EndResult() const { return m_endResult; }
  int Result() const { return m_error ? -1 : 0; }

private:
  void StartTask(int index);
  void StopTask(int index);
  void Finish(bool interrupted);

  std::vector<CRQItemizedProgressTask*> m_tasks;
  std::vector<RowIcon> m_icons;
  int m_current = -1;
  bool m_started = false;
  bool m_hadProblems = false;
  bool m_closeRequested = false;
  bool m_error = false;
  bool m_stopping = false;
  bool m_detailsOpen = false;
  wxString m_buttonLabel;
  bool m_buttonEnabled = false;
  wxString m_header;
  wxString m_log;
  std::optional<int> m_endResult;
};
