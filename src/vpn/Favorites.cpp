/*
 * Keeps the favourites as one "|"-joined string setting, with no copy in memory. Each query or
 * change parses the setting afresh, and a change writes the whole list back and flushes it.
 */
#include "vpn/Favorites.h"

#include <algorithm>

#include <wx/tokenzr.h>

#include "base/KXSettings.h"

namespace {

void WriteFavorites(wxConfigBase& settings, const std::vector<wxString>& keys) {
  wxString joined;
  for (const wxString& key : keys) {
    if (!joined.empty())
      joined += "|";
    joined += key;
  }
  WriteSetting(settings, kx::key::FavoriteLocations, joined);
  FlushSettings(settings);
}

} // namespace

std::vector<wxString> ReadFavorites(const wxConfigBase& settings) {
  std::vector<wxString> keys;
  // This mode skips empty pieces, so "a||b" gives a and b, and an empty setting gives an empty
  // list.
  wxStringTokenizer pieces(ReadSetting(settings, kx::key::FavoriteLocations), "|", wxTOKEN_STRTOK);
  while (pieces.HasMoreTokens()) {
    const wxString key = pieces.GetNextToken();
    // A repeated key keeps its first, oldest place.
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      keys.push_back(key);
  }
  return keys;
}

bool IsFavorite(const wxConfigBase& settings, const wxString& key) {
  const std::vector<wxString> keys = ReadFavorites(settings);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool AddFavorite(wxConfigBase& settings, const wxString& key) {
  if (key.empty() || key.Contains("|"))
    return false;
  std::vector<wxString> keys = ReadFavorites(settings);
  if (std::find(keys.begin(), keys.end(), key) != keys.end())
    return false;
  keys.push_back(key);
  // A full list of 100 grows to 101 here and loses its first key; a longer stored list is cut to
  // 100 at once.
  if (keys.size() > kMaxFavorites)
    keys.erase(keys.begin(), keys.begin() + static_cast<long>(keys.size() - kMaxFavorites));
  WriteFavorites(settings, keys);
  return true;
}

bool RemoveFavorite(wxConfigBase& settings, const wxString& key) {
  std::vector<wxString> keys = ReadFavorites(settings);
  const auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end())
    return false;
  keys.erase(it);
  WriteFavorites(settings, keys);
  return true;
}
