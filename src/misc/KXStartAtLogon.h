#pragma once

#include <wx/string.h>

// Starting the client when the user logs on (an autostart entry named after
// the program).

inline constexpr const char* kStartAtLogonName = "SorvaneVPN";
// The entry installed with the program, beside the executable: the copy in
// the user's autostart folder is made from it (on Windows the Task
// Scheduler's task definition the logon task is registered from).
#ifdef _WIN32
inline constexpr const char* kAutostartTemplateName = "startup-task.xml";
#else
inline constexpr const char* kAutostartTemplateName = "sorvanevpn-autostart.desktop";
#endif

// True when the autostart entry is there and enabled; a query that can't be
// answered counts as not enabled.
bool IsStartAtLogonEnabled();

// Writes or removes the autostart entry for the running executable; true
// when that was done (removing an entry that is not there counts as done).
// error, when given, receives the reason of a failure.
bool SetStartAtLogon(bool enable, wxString* error = nullptr);
