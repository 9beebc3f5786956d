/*
 * Keeps the recent locations as one "|"-separated setting with the newest first, and draws a
 * random location from the automatic candidates.
 */
#include "vpn/KXRecentConnections.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include <wx/tokenzr.h>

#include "base/KXSettings.h"
#include "service/TalLocation.h"

void AddRecentConnection(wxConfigBase& settings, const wxString& key) {
  const wxString old = ReadSetting(settings, kx::key::RecentConnectionsKey);
  const long keep = ClampRecentConnections(ReadSettingLong(settings, kx::key::MaxRecentConnections, 5));
  wxString list = key;
  wxStringTokenizer pieces(old, "|", wxTOKEN_STRTOK);
  // The loop counts keys read, not keys kept: with keep at 2 and "A|B|C" stored, adding B gives
  // "B|A", because B's old copy uses up the second turn.
  for (long taken = 0; taken < keep && pieces.HasMoreTokens(); ++taken) {
    const wxString piece = pieces.GetNextToken();
    if (piece != key)
      list += "|" + piece;
  }
  WriteSetting(settings, kx::key::RecentConnectionsKey, list);
  FlushSettings(settings);
}

wxString MostRecentConnectionKey(const wxConfigBase& settings) {
  return ReadSetting(settings, kx::key::RecentConnectionsKey).BeforeFirst('|');
}

TalCountry* PickRandomCountry(const TalRegion& root) {
  std::vector<TalCountry*> candidates;
  CollectDirectCandidates(root, candidates);
  // The modulo below would divide by zero on an empty list.
  if (candidates.empty())
    return nullptr;
  srand(static_cast<unsigned>(time(nullptr)));
  return candidates[static_cast<size_t>(rand()) % candidates.size()];
}
