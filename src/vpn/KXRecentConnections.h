#pragma once

#include <wx/config.h>
#include <wx/string.h>

class TalCountry;
class TalRegion;

// Puts the key first in "RecentConnectionsKey", followed by up to
// "MaxRecentConnections" older keys (an older copy of the key is dropped but
// still counts), and flushes the settings.
void AddRecentConnection(wxConfigBase& settings, const wxString& key);

// The most recent key, empty when there is none.
wxString MostRecentConnectionKey(const wxConfigBase& settings);

// A location the network test may try: one of the automatic candidates,
// drawn with the generator seeded from the current time; null when none.
TalCountry* PickRandomCountry(const TalRegion& root);
