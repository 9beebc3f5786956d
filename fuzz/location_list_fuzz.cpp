// The location list as the API server sends it, through the same install the
// sign-in uses, then walked the way the tray menu and the automatic choice
// walk it.
#include <cstdint>
#include <vector>

#include "FuzzFramework.h"
#include "service/KXLocationList.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  const wxString text = wxString::FromUTF8(reinterpret_cast<const char*>(data), size);
  fuzz::MemorySettings settings;
  LocationState state;
  const bool installed = ParseProxiesList(state, settings.Get(), wxString(), text, false, true);

  int counter = TAL_CountryBase;
  const bool parsed = ParseLocationDocument(text, counter) != nullptr;
  fuzz::Check(installed == parsed, "the install agrees with the parser");
  if (!installed)
    return 0;

  std::vector<TalCountry*> candidates;
  CollectDirectCandidates(state.tree.Root(), candidates);
  for (TalCountry* country : candidates) {
    fuzz::Check(country->eventId > TAL_CountryBase && country->eventId < TAL_LastCountry,
                "an installed country has a menu id of its own");
    fuzz::Check(FindLocationByEventId(state.tree.Root(), country->eventId) == country, "menu ids are unique");
    fuzz::Check(FindLocationByKey(state.tree.Root(), country->key) != nullptr, "a country is found by its key");
    TalFlagResourceName(country->flag);
  }
  // A refresh with the same text keeps the installed tree.
  ParseProxiesList(state, settings.Get(), wxString(), text, false, true);
  fuzz::Check(state.tree.RetiredCount() == 1, "an unchanged list is not installed again");
  return 0;
}
