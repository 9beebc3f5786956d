/*
 * Gives the platform's crash handling what it needs ahead of time (callbacks, dump header, dump
 * path) and reports unhandled exceptions by logging a backtrace and ending the main loop.
 */
#include "app/KXCrashReport.h"

#include <exception>
#include <string>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "app/KXStartup.h"
#include "base/AppState.h"
#include "base/KXAssert.h"
#include "base/KXLog.h"
#include "platform/CrashDump.h"

namespace {

// Called inside the signal handler: atomics only.
int CrashExitStatus() {
  // Marked first, so the status read next already counts the failure.
  kx::AppState::Get().MarkFailed();
  return kx::AppState::Get().ExitStatus();
}

} // namespace

void InstallCrashHandlers(void (*shutdown)(const char* result)) {
  platform::CrashHooks hooks;
  hooks.shutdown = shutdown;
  hooks.exitStatus = CrashExitStatus;
  // Built now, in normal running: putting strings together allocates memory, which a signal
  // handler must not do.
  platform::SetCrashDumpHeader(kx::startup::Banner(wxGetOsDescription()).c_str());
  if (!platform::InstallFatalSignalHandlers(hooks))
    LogMessage("The thread for the shutdown after a crash could not be made; a crash ends the program at once.\n");
  std::set_terminate(TerminationReport);
}

void SetCrashDumpFolder(const wxString& userFolder) {
  platform::SetCrashDumpPath(static_cast<const char*>((userFolder + kx::startup::kDumpFileName).utf8_str()));
}

void LogAfterCrash(const char* text) {
  platform::WriteCrashLog((Logger::LinePrefix(false) + text).c_str());
}

void TerminationReport() {
  kx::AppState::Get().MarkFailed();
  // Mutes the framework's own log messages until this function returns.
  wxLogNull silence;
  LogMessage("On unhandled exception: Backtrace follows:\n%s\n", GetBacktrace().mb_str().data());
  if (wxTheApp)
    wxTheApp->ExitMainLoop();
}
