#pragma once

#include <wx/string.h>

class wxWindow;

// Every message box of the program: logs the message and the user's answer.
// With show false it only logs. A box with the error icon marks the run as
// failed (exit status -7) whether shown or not.
int ShowMessage(const wxString& message, bool show, const wxString& caption, long style, wxWindow* parent);
