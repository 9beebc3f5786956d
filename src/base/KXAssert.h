#pragma once

#include <wx/string.h>

// The current call stack, one line per frame, skipping the caller's frame.
wxString GetBacktrace();

// Logs a failed assertion and its backtrace; never stops the program and
// never shows a dialog. Also serves as the framework's assertion handler.
void ReportAssertFailure(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg);

// Installs ReportAssertFailure as the framework's assertion handler.
void InstallAssertHandler();
