#pragma once

#include <wx/string.h>

// Opens a web address in the desktop's default browser. Only http and https
// addresses are opened; anything else is refused (and logged). True when a
// browser was asked to show it.
bool OpenWebAddress(const wxString& url);
