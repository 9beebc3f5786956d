#pragma once

#include <wx/string.h>

class wxTopLevelWindow;
class wxWindow;

// Every message box of the program: logs the message and the user's answer.
// With show false it only logs. A box with the error icon marks the run as
// failed (exit status -7) whether shown or not.
int ShowMessage(const wxString& message, bool show, const wxString& caption, long style, wxWindow* parent);

// The window that asks for the user's attention when a box opens while the
// program runs (the hidden main frame, for its life); a box has its parent
// only then. Null for none.
void SetMessageAttentionWindow(wxTopLevelWindow* window);
