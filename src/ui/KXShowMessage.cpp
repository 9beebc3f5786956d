/*
 * Shows a message box through ShowMessageWith, first asking the registered window to draw the
 * user's attention while the application is running.
 */
#include "ui/KXShowMessage.h"

#include <wx/msgdlg.h>
#include <wx/toplevel.h>

#include "base/AppState.h"
#include "base/KXMessage.h"

namespace {

wxTopLevelWindow* g_attentionWindow = nullptr;

} // namespace

void SetMessageAttentionWindow(wxTopLevelWindow* window) {
  g_attentionWindow = window;
}

int ShowMessage(const wxString& message, bool show, const wxString& caption, long style, wxWindow* parent) {
  return ShowMessageWith(message, show, style, [&]() {
    wxWindow* owner = nullptr;
    // Without a running application or a registered window the box gets no owner, whatever parent
    // was passed.
    if (kx::AppState::Get().IsRunning() && g_attentionWindow) {
      g_attentionWindow->RequestUserAttention(wxUSER_ATTENTION_INFO);
      owner = parent;
    }
    return wxMessageBox(message, caption, style, owner);
  });
}
