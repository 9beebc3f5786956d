#pragma once

#include <vector>

#include <wx/config.h>
#include <wx/string.h>

// The user's favourite locations: "FavoriteLocations", the locations' keys
// joined by "|" in the order they were added. A key whose location is not in
// the list now is kept (the list may come back with it); nothing here needs
// the list.

// At most this many are kept; adding one more drops the oldest.
inline constexpr size_t kMaxFavorites = 100;

std::vector<wxString> ReadFavorites(const wxConfigBase& settings);
bool IsFavorite(const wxConfigBase& settings, const wxString& key);
// Both flush the settings; false when nothing changed (already there, or
// not there; a key holding "|" or nothing is never stored).
bool AddFavorite(wxConfigBase& settings, const wxString& key);
bool RemoveFavorite(wxConfigBase& settings, const wxString& key);
