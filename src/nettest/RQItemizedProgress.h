#pragma once

#include <functional>
#include <vector>

#include <wx/collpane.h>
#include <wx/dialog.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "nettest/ItemizedProgressRun.h"
#include "nettest/RQItemizedProgressTask.h"

// The modal dialog that runs a list of tasks one after another: a row per
// task with its state icon and title, a header line, a collapsible details
// log and one button (Starting... / Cancel / Stopping... / Close). What it
// shows is decided by ItemizedProgressRun; this class only draws it.
class CRQItemizedProgress : public wxDialog {
public:
  // The tasks stay the caller's; they are told this dialog and their row.
  CRQItemizedProgress(wxWindow* parent, const wxString& title, const wxString& header,
                      const std::vector<CRQItemizedProgressTask*>& tasks);

  // Starts the first task as soon as the dialog is on screen. -1 when a task
  // failed, else 0.
  int ShowModal() override;
  // Ends the dialog only once no task runs: asked to end during a run (the
  // program's close), it stops the running task and ends when that task has
  // reported.
  void EndModal(int retCode) override;
  // The whole details log.
  const wxString& GetLogText() const { return m_run.Log(); }

  // Who else hears of the run (the command line), on the main thread: each
  // row as it ends (its task's description, its icon, the task's last
  // message), then the end once, when the last task ended or the dialog
  // closed first.
  struct Watcher {
    std::function<void(size_t row, const wxString& name, RowIcon icon, const wxString& message)> rowEnded;
    std::function<void(bool ok, bool completed)> ended;
  };
  void SetWatcher(Watcher watcher) { m_watcher = std::move(watcher); }

private:
  void OnButton(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnTaskEvent(CRQProgressTaskEvent& event);
  void ShowState();
  void TellEnd(bool completed);

  std::vector<CRQItemizedProgressTask*> m_tasks;
  ItemizedProgressRun m_run;
  Watcher m_watcher;
  bool m_endTold = false;
  std::vector<wxStaticBitmap*> m_rowIcons;
  wxButton* m_button = nullptr;
  wxTextCtrl* m_details = nullptr;
  wxCollapsiblePane* m_pane = nullptr;
  wxStaticText* m_header = nullptr;
  wxString m_shownLog;
  bool m_ending = false;
};
