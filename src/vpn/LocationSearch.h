#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <wx/string.h>

class TalCountry;
class TalRegion;

// Finding a location by what the user types: the locations of the tree in
// the menu's order, each with the texts it is found by (its name, which
// names country and city, the names of the regions above it, its key and
// its flag's country code), folded once when the list is installed. A
// keystroke then only compares folded bytes.

// The text as the search compares it: accents and other marks dropped,
// letters without a decomposition mapped to their base (ł, ø, đ, ı, æ, œ),
// case folded, runs of white space made one space. UTF-8 in and out.
std::string FoldForSearch(const std::string& utf8);

struct SearchEntry {
  TalCountry* location = nullptr;
  // The regions above it, outermost first, joined by " › " (for showing).
  wxString regionPath;
  // Name, regions, key and flag code, folded, separated by newlines.
  std::string folded;
};

class LocationIndex {
public:
  // Takes every country of the tree, depth first as the menu lists them
  // (a region's sub-regions before its own countries).
  void Build(const TalRegion& root);
  const std::vector<SearchEntry>& Entries() const { return m_entries; }

  // The entries whose texts hold every word of typed (in any of them, each
  // anywhere), in the index's order; all of them for a text of no words.
  std::vector<size_t> Filter(const std::string& typedUtf8) const;
  // The same with the words folded already (FoldForSearch, split at spaces).
  std::vector<size_t> FilterFolded(const std::vector<std::string>& words) const;

private:
  std::vector<SearchEntry> m_entries;
};

// The folded words of a typed text.
std::vector<std::string> SearchWords(const std::string& typedUtf8);

// The rows of the search window for a typed text: the matches, the
// favourites (in the index's order) before the others.
std::vector<size_t> FinderRows(const LocationIndex& index, const std::string& typedUtf8,
                               const std::vector<wxString>& favorites);
