#include "app/KXCrashReport.h"

#include <exception>

#include <wx/app.h>
#include <wx/log.h>

#include "base/AppState.h"
#include "base/KXAssert.h"
#include "base/KXLog.h"

void InstallCrashHandlers() {
  std::set_terminate(TerminationReport);
}

void TerminationReport() {
  kx::AppState::Get().MarkFailed();
  wxLogNull silence;
  LogMessage("On unhandled exception: Backtrace follows:\n%s\n", GetBacktrace().mb_str().data());
  if (wxTheApp)
    wxTheApp->ExitMainLoop();
}
