#pragma once

#include <vector>

#include <wx/string.h>

// Starting the client when the user logs on (an autostart entry named after
// the program), and running a program with administrator rights.

inline constexpr const char* kStartAtLogonName = "SorvaneVPN";
// The entry installed with the program, beside the executable: the copy in
// the user's autostart folder is made from it.
inline constexpr const char* kAutostartTemplateName = "sorvanevpn-autostart.desktop";

// True when the autostart entry is there and enabled; a query that can't be
// answered counts as not enabled.
bool IsStartAtLogonEnabled();

// Writes or removes the autostart entry for the running executable; true
// when that was done (removing an entry that is not there counts as done).
// error, when given, receives the reason of a failure.
bool SetStartAtLogon(bool enable, wxString* error = nullptr);

// Runs program with args (an argument vector, never a shell line) with
// administrator rights: directly when already root, else through pkexec.
// With wait, blocks until it ends and stores its exit code (-1 when it could
// not be started); without, the exit code is 0. True when it was started.
bool NWExecuteWithUACIfNeeded(const wxString& program, bool wait, const std::vector<wxString>& args, bool hide,
                              long* exitCode = nullptr);
