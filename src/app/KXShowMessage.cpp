/*
 * Builds the message box as a callback for ShowMessageWith, which receives the show flag and
 * style.
 */
#include "app/KXShowMessage.h"

#include <wx/msgdlg.h>

#include "app/KXMainApp.h"
#include "app/KXMessage.h"
#include "ui/KXMainGUI.h"

int ShowMessage(const wxString& message, bool show, const wxString& caption, long style, wxWindow* parent) {
  return ShowMessageWith(message, show, style, [&]() {
    // Without a running application and main frame the box has no owner, even if a parent was
    // given.
    wxWindow* owner = nullptr;
    CKXMainApp* app = wxTheApp ? &wxGetApp() : nullptr;
    if (app && app->IsRunning() && app->GetMainFrame()) {
      app->GetMainFrame()->RequestUserAttention(wxUSER_ATTENTION_INFO);
      owner = parent;
    }
    return wxMessageBox(message, caption, style, owner);
  });
}
