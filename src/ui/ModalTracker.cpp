#include "ui/ModalTracker.h"

#include <algorithm>

#include <gtk/gtk.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>

int ModalTracker::Enter(wxDialog* dialog) {
  m_open.push_back(dialog);
  return wxID_NONE;
}

void ModalTracker::Exit(wxDialog* dialog) {
  auto it = std::find(m_open.rbegin(), m_open.rend(), dialog);
  if (it != m_open.rend())
    m_open.erase(std::next(it).base());
}

bool ModalTracker::EndInnermost() {
  if (m_open.empty())
    return false;
  wxDialog* dialog = m_open.back();
  // A message box is the toolkit's own dialog running gtk_dialog_run: only a
  // response ends it.
  if (wxDynamicCast(dialog, wxMessageDialog) && dialog->m_widget && GTK_IS_DIALOG(dialog->m_widget))
    gtk_dialog_response(GTK_DIALOG(dialog->m_widget), GTK_RESPONSE_CANCEL);
  else if (dialog->IsModal())
    dialog->EndModal(wxID_CANCEL);
  return true;
}
