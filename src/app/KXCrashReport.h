#pragma once

#include <wx/string.h>

// Installs the program's handlers for fatal conditions: the std::terminate
// report, and the fatal-signal handlers that write "memory_dump.dmp" (see
// platform/CrashDump.h). shutdown runs on the crash thread once the dump is
// written, with the dump's result text; it must not take the logger's lock.
// Windows also has an invalid-parameter handler of its runtime library; the
// C and C++ libraries here have no such hook, so there is no counterpart.
void InstallCrashHandlers(void (*shutdown)(const char* result));

// Where the dump goes: "memory_dump.dmp" in the user folder, once it is known.
void SetCrashDumpFolder(const wxString& userFolder);

// A log line for the crash path: the usual prefix, written without the
// logger's lock, which the crashed thread may hold.
void LogAfterCrash(const char* text);

// The std::terminate report: marks the run as failed, logs a backtrace and
// asks the main loop to end.
void TerminationReport();
