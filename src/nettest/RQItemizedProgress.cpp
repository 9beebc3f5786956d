/*
 * A modal dialog that passes clicks, close requests and task events to m_run, then redraws its
 * widgets from it in ShowState. ShowModal posts a first click that starts the run; task events
 * then drive it until m_run gives an end result, which ShowState hands to wxDialog::EndModal. The
 * watcher hears of rows from OnTaskEvent and of the end through TellEnd. A new handler must keep
 * the order: change m_run first, then call ShowState.
 */
#include "nettest/RQItemizedProgress.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include "base/Translate.h"
#include "misc/Accessible.h"
#include "misc/KXIconFunctions.h"

namespace {

const char* IconResource(RowIcon icon) {
  switch (icon) {
  case RowIcon::Pending:
    return "TASKPENDING";
  case RowIcon::Running:
    return "TASKRUNNING";
  case RowIcon::Done:
    return "TASKDONE";
  case RowIcon::Warning:
    return "TASKWARNING";
  case RowIcon::Error:
    return "TASKERROR";
  }
  // Reached only by a value outside the enumeration.
  return "TASKPENDING";
}

wxBitmap RowBitmap(RowIcon icon) {
  return LoadPngResource(IconResource(icon));
}

} // namespace

CRQItemizedProgress::CRQItemizedProgress(wxWindow* parent, const wxString& title, const wxString& header,
                                         const std::vector<CRQItemizedProgressTask*>& tasks)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_tasks(tasks), m_run(tasks) {
  // Keeps command events of the controls from travelling on to the parent window.
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
  SetIcon(GetTrayIconFromResource("TALICON", false));
  // Each task learns its row here, before ShowModal can start the first one.
  for (size_t row = 0; row < tasks.size(); ++row)
    tasks[row]->Assign(this, static_cast<int>(row));

  auto* column = new wxBoxSizer(wxVERTICAL);
  if (!header.empty()) {
    m_header = new wxStaticText(this, wxID_ANY, header, wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    column->Add(m_header, 0, wxALL | wxEXPAND, 5);
  }
  auto* grid = new wxFlexGridSizer(2, 0, 0);
  // The column of descriptions takes the spare width; the icons keep theirs.
  grid->AddGrowableCol(1);
  for (CRQItemizedProgressTask* task : tasks) {
    auto* icon = new wxStaticBitmap(this, wxID_ANY, RowBitmap(RowIcon::Pending));
    m_rowIcons.push_back(icon);
    grid->Add(icon, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    grid->Add(new wxStaticText(this, wxID_ANY, task->Describe()), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  }
  column->Add(grid, 0, wxALL | wxEXPAND, 10);

  m_pane = new wxCollapsiblePane(this, wxID_ANY, _("Details:"));
  wxWindow* inside = m_pane->GetPane();
  auto* paneSizer = new wxBoxSizer(wxVERTICAL);
  m_details =
      new wxTextCtrl(inside, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 100), wxTE_MULTILINE | wxTE_READONLY);
  SetAccessibleName(m_details, _("Details:"));
  paneSizer->Add(m_details, 1, wxALL | wxEXPAND, 5);
  inside->SetSizer(paneSizer);
  column->Add(m_pane, 1, wxALL | wxEXPAND, 5);
  // The dialog grows or shrinks with the pane when the user opens or closes it.
  m_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) {
    Layout();
    Fit();
  });

  m_button = new wxButton(this, wxID_ANY, m_run.ButtonLabel());
  // Stays disabled until ShowState finds that the run allows a click.
  m_button->Disable();
  // Return and Escape are its one button (Start, Cancel or Close), as a click.
  m_button->SetDefault();
  SetEscapeId(m_button->GetId());
  column->Add(m_button, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);

  SetSizerAndFit(column);
  LabelControls(this);
  // Read after fitting, so the fitted height is the least height; a fitted width of 350 still
  // gives a minimum of 480.
  SetMinSize(wxSize(std::max(GetSize().GetWidth(), 480), GetSize().GetHeight()));
  Centre(wxBOTH);
  Raise();

  // The button's clicks and the one ShowModal posts (id -1, no object).
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) {
    if (event.GetEventObject() == m_button || event.GetEventObject() == this)
      OnButton(event);
    else
      event.Skip();
  });
  Bind(wxEVT_CLOSE_WINDOW, &CRQItemizedProgress::OnClose, this);
  Bind(EVT_RQ_PROGRESS_TASK, &CRQItemizedProgress::OnTaskEvent, this);
}

// wxDialog::ShowModal doesn't return until the dialog ends, so the starting click is queued
// beforehand and handled once its event loop runs.
int CRQItemizedProgress::ShowModal() {
  wxCommandEvent click(wxEVT_BUTTON, -1);
  click.SetEventObject(this);
  wxPostEvent(this, click);
  const int result = wxDialog::ShowModal();
  // Covers a dialog that ended before the run told its end; after a normal run TellEnd has already
  // been called and this does nothing. IsOver is needed beside the index, which is -1 before the
  // start as well.
  TellEnd(m_run.IsOver() && m_run.CurrentIndex() == -1);
  return result;
}

void CRQItemizedProgress::TellEnd(bool completed) {
  if (m_endTold)
    return;
  // Set before the callback, so a call that comes back here from inside it is not told twice.
  m_endTold = true;
  if (m_watcher.ended)
    m_watcher.ended(m_run.Result() == 0, completed);
}

// During a run retCode is dropped: the dialog ends later with the run's own result. ShowState
// calls the base class by name and so doesn't come through here.
void CRQItemizedProgress::EndModal(int retCode) {
  if (m_ending || !IsModal()) {
    wxDialog::EndModal(retCode);
    return;
  }
  // Anyone else (the close of the program) asks like the window's close box.
  m_run.OnCloseRequest();
  ShowState();
}

void CRQItemizedProgress::OnButton(wxCommandEvent& WXUNUSED(event)) {
  m_run.OnButton();
  ShowState();
}

// The event is not skipped, so the window stays open until the run agrees to end.
void CRQItemizedProgress::OnClose(wxCloseEvent& WXUNUSED(event)) {
  m_run.OnCloseRequest();
  ShowState();
}

void CRQItemizedProgress::OnTaskEvent(CRQProgressTaskEvent& event) {
  // The icons before the event, to find the rows this event changed.
  std::vector<RowIcon> before;
  for (size_t row = 0; row < m_run.RowCount(); ++row)
    before.push_back(m_run.Icon(row));
  m_run.OnTaskEvent(event.TaskId(), event.Status(), event.Message(), wxDateTime::Now());
  ShowState();
  if (m_watcher.rowEnded) {
    for (size_t row = 0; row < m_run.RowCount() && row < m_tasks.size(); ++row) {
      const RowIcon icon = m_run.Icon(row);
      const bool ended = icon == RowIcon::Done || icon == RowIcon::Warning || icon == RowIcon::Error;
      // An unchanged icon is not reported again, but a row that goes from Warning to Error is
      // reported a second time.
      if (ended && icon != before[row])
        m_watcher.rowEnded(row, m_tasks[row]->Describe(), icon, event.Message());
    }
  }
  // The end is told as soon as the run is over, even if the dialog still waits for its Close
  // click.
  if (m_run.IsOver())
    TellEnd(m_run.CurrentIndex() == -1);
}

// Brings every widget in line with m_run and may be called at any time after construction; it ends
// the dialog as its last step.
void CRQItemizedProgress::ShowState() {
  for (size_t row = 0; row < m_rowIcons.size(); ++row)
    m_rowIcons[row]->SetBitmap(RowBitmap(m_run.Icon(row)));
  if (m_button->GetLabel() != m_run.ButtonLabel())
    m_button->SetLabel(m_run.ButtonLabel());
  // Only on the change from disabled to enabled, so later events don't pull the focus back to the
  // button.
  if (m_run.ButtonEnabled() && !m_button->IsEnabled()) {
    m_button->Enable();
    // Return presses it, as the only thing the user can do here.
    m_button->SetDefault();
    m_button->SetFocus();
  } else if (!m_run.ButtonEnabled()) {
    m_button->Disable();
    // Return and Escape are its one button (Start, Cancel or Close), as a click.
    m_button->SetDefault();
    SetEscapeId(m_button->GetId());
  }
  // An empty header in the run leaves the text given to the constructor.
  if (m_header && !m_run.Header().empty() && m_header->GetLabel() != m_run.Header())
    m_header->SetLabel(m_run.Header());
  const wxString& log = m_run.Log();
  // Only the new tail is appended: with 120 characters shown and 150 in the log, the last 30. This
  // relies on the log only ever growing at its end.
  if (log.length() > m_shownLog.length()) {
    m_details->AppendText(log.Mid(m_shownLog.length()));
    m_shownLog = log;
  }
  if (m_run.DetailsOpen() && m_pane->IsCollapsed()) {
    m_pane->Expand();
    // Expanding from code sends no pane event, so the dialog is fitted here as well.
    Fit();
  }
  Layout();
  if (m_run.EndResult() && IsModal() && !m_ending) {
    // Guards against ending twice, should ShowState run again before the modal loop has returned.
    m_ending = true;
    wxDialog::EndModal(*m_run.EndResult());
  }
}
