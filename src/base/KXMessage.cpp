/*
 * Runs the logic of a message box around a presenter supplied by the caller, so it needs no window
 * itself.
 */
#include "base/KXMessage.h"

#include <wx/defs.h>

#include "base/AppState.h"
#include "base/KXLog.h"

std::string AnswerLogLine(int answer) {
  switch (answer) {
  case wxYES:
    return "*YES\n";
  case wxOK:
    return "*OK\n";
  case wxNO:
    return "*NO\n";
  case wxCANCEL:
    return "*CANCEL\n";
  default:
    return "*WAT? " + std::to_string(answer) + "\n";
  }
}

int ShowMessageWith(const wxString& message, bool show, long style, const std::function<int()>& present) {
  LogMessage("%s\n", message.utf8_str().data());
  int result = wxOK;
  if (show && present) {
    result = present();
    LogMessage("%s", AnswerLogLine(result).c_str());
  }
  // Applies without a box too: a log-only notice with the error icon also sets -7, replacing an
  // earlier -4 or -5.
  if (style & wxICON_ERROR)
    kx::AppState::Get().SetExitStatus(kx::kExitErrorShown);
  return result;
}

void LogNotice(const wxString& message, long style) {
  ShowMessageWith(message, false, style, {});
}
