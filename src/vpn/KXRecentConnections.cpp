#include "vpn/KXRecentConnections.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include <wx/tokenzr.h>

#include "app/KXSettings.h"
#include "service/TalLocation.h"

void AddRecentConnection(const wxString& key) {
  const wxString old = ReadSetting(kxkey::RecentConnectionsKey);
  const long keep = ClampRecentConnections(ReadSettingLong(kxkey::MaxRecentConnections, 5));
  wxString list = key;
  wxStringTokenizer pieces(old, "|", wxTOKEN_STRTOK);
  for (long taken = 0; taken < keep && pieces.HasMoreTokens(); ++taken) {
    const wxString piece = pieces.GetNextToken();
    if (piece != key)
      list += "|" + piece;
  }
  WriteSetting(kxkey::RecentConnectionsKey, list);
  FlushSettings();
}

wxString MostRecentConnectionKey() {
  return ReadSetting(kxkey::RecentConnectionsKey).BeforeFirst('|');
}

TalCountry* PickRandomCountry(const TalRegion& root) {
  std::vector<TalCountry*> candidates;
  CollectDirectCandidates(root, candidates);
  if (candidates.empty())
    return nullptr;
  srand(static_cast<unsigned>(time(nullptr)));
  return candidates[static_cast<size_t>(rand()) % candidates.size()];
}
