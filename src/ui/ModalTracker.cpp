#include "ui/ModalTracker.h"

#include <algorithm>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif
#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif
#include <wx/dialog.h>
#include <wx/msgdlg.h>

#include "base/LoopWait.h"

int ModalTracker::Enter(wxDialog* dialog) {
  m_open.push_back({dialog, LoopWaitsInFlight()});
  return wxID_NONE;
}

void ModalTracker::Exit(wxDialog* dialog) {
  auto it = std::find_if(m_open.rbegin(), m_open.rend(), [dialog](const Open& open) { return open.dialog == dialog; });
  if (it != m_open.rend())
    m_open.erase(std::next(it).base());
}

bool ModalTracker::WaitAboveInnermost() const {
  return !m_open.empty() && LoopWaitsInFlight() > m_open.back().waitsBelow;
}

bool ModalTracker::EndInnermost() {
  if (m_open.empty())
    return false;
  wxDialog* dialog = m_open.back().dialog;
  // A message box is the toolkit's own dialog running gtk_dialog_run: only a
  // response ends it.
#ifdef __WXGTK__
  if (wxDynamicCast(dialog, wxMessageDialog) && dialog->m_widget && GTK_IS_DIALOG(dialog->m_widget))
    gtk_dialog_response(GTK_DIALOG(dialog->m_widget), GTK_RESPONSE_CANCEL);
#else
  // Windows: the system's own message box (a "#32770" window of this
  // thread), ended as its Cancel or close would.
  if (wxDynamicCast(dialog, wxMessageDialog))
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM) -> BOOL {
          wchar_t name[16] = L"";
          if (GetClassNameW(window, name, 16) && wcscmp(name, L"#32770") == 0 && IsWindowVisible(window))
            PostMessageW(window, WM_CLOSE, 0, 0);
          return TRUE;
        },
        0);
#endif
  else if (dialog->IsModal())
    dialog->EndModal(wxID_CANCEL);
  return true;
}
