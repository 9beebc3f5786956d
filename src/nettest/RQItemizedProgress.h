#pragma once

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

private:
  void OnButton(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnTaskEvent(CRQProgressTaskEvent& event);
  void ShowState();

  ItemizedProgressRun m_run;
  std::vector<wxStaticBitmap*> m_rowIcons;
  wxButton* m_button = nullptr;
  wxTextCtrl* m_details = nullptr;
  wxCollapsiblePane* m_pane = nullptr;
  wxStaticText* m_header = nullptr;
  wxString m_shownLog;
  bool m_ending = false;
};
