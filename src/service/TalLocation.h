#pragma once

#include <wx/string.h>

// A VPN location the user can pick: one server. The full location tree and
// its builder come with the location list.
class TalCountry {
public:
  int eventId = 0;
  wxString key = "-1";
  wxString name;
  wxString flag = "Unknown";
  wxString host;
  wxString port;
  bool available = false;
};
