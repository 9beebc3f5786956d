/*
 * Turns the XML location list into a tree of regions and countries, searches and filters that
 * tree, and manages its replacement. One counter runs through the whole build and gives each
 * country its menu id in document order, which the search by id and the removal by id rely on.
 * Code elsewhere holds plain pointers to countries, so a replaced tree is set aside and lives
 * until it is freed explicitly. The recursive functions depend on the depth limit checked while
 * building.
 */
#include "service/TalLocation.h"

#include <algorithm>

#include <wx/xml/xml.h>

#include "misc/KXMiscFunctions.h"
#include "misc/ResourceStore.h"

namespace {

bool AttributeIs(const wxXmlNode& node, const char* name, const char* def, const char* wanted) {
  // A missing attribute takes the value def; with "0" as default and "1" wanted, it reads as
  // false, and so does a text such as "true".
  return node.GetAttribute(name, def) == wanted;
}

// Empty pieces between commas are kept; a trailing empty piece is not.
std::vector<wxString> SplitAtCommas(const wxString& text) {
  std::vector<wxString> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == wxString::npos) {
      // After a trailing comma, start equals the length and nothing is added: "a,,b," gives "a",
      // "" and "b". An empty text gives no pieces.
      if (start < text.length())
        pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

} // namespace

TalLocation::~TalLocation() = default;

void TalLocation::ReadKey(const wxXmlNode& node) {
  wxString text;
  if (!node.GetAttribute("key", &text))
    key = "-1";
  else if (text.empty())
    throw TalInvalidListError();
  else
    key = text;
}

TalCountry::TalCountry() {
  key = "-1";
  flag = "Unknown";
}

TalCountry::TalCountry(const wxXmlNode& node, int counter) : eventId(counter) {
  ReadKey(node);
  flag = node.GetAttribute("flag", "Unknown");
  name = node.GetAttribute("location", wxString());
  host = node.GetAttribute("host", wxString());
  port = node.GetAttribute("port", wxString());
  available = AttributeIs(node, "available", "0", "1");
  isRegion1000 = AttributeIs(node, "region_key", "0", "1000");
  middleLayer = AttributeIs(node, "middlelayer", "0", "1");
  dynExit = AttributeIs(node, "dyn_exit", "0", "1");
  alternateProxies = SplitAtCommas(node.GetAttribute("alternate_proxies", wxString()));
}

TalRegion::TalRegion(const wxXmlNode* node, int& counter, int depth) {
  if (!node)
    return;
  // The outermost region has depth 0, so depth 16 is still accepted and 17 throws. The exception
  // passes through all enclosing constructors, which discards the whole list, not just the deep
  // branch.
  if (depth > kMaxDepth)
    throw TalInvalidListError();
  ReadKey(*node);
  name = node->GetAttribute("name", "Root");
  for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) {
    // Text and comment nodes between the elements are skipped; elements other than "region" and
    // "proxy" are ignored below.
    if (child->GetType() != wxXML_ELEMENT_NODE)
      continue;
    if (child->GetName() == "region") {
      subRegions.push_back(std::make_unique<TalRegion>(child, counter, depth + 1));
    } else if (child->GetName() == "proxy") {
      // The counter is shared by reference with the sub-regions and raised before use. Starting
      // from 0, a proxy, a region with two proxies and another proxy get the ids 1, 2, 3 and 4.
      ++counter;
      countries.push_back(std::make_unique<TalCountry>(*child, counter));
    }
  }
}

namespace {

template <typename Match> TalCountry* FindCountry(const TalRegion& region, const Match& match) {
  TalCountry* found = nullptr;
  // The loop runs on after a match on purpose: with duplicate keys in one region, the last one is
  // returned. Among the sub-regions, the first one with a match wins.
  for (const auto& country : region.countries) {
    if (match(*country))
      found = country.get();
  }
  if (found)
    return found;
  for (const auto& sub : region.subRegions) {
    if (TalCountry* inSub = FindCountry(*sub, match))
      return inSub;
  }
  return nullptr;
}

} // namespace

TalCountry* FindLocationByKey(const TalRegion& region, const wxString& key) {
  return FindCountry(region, [&key](const TalCountry& c) { return c.key == key; });
}

TalCountry* FindLocationByEventId(const TalRegion& region, int eventId) {
  return FindCountry(region, [eventId](const TalCountry& c) { return c.eventId == eventId; });
}

void CollectDirectCandidates(const TalRegion& region, std::vector<TalCountry*>& list,
                             const std::function<void()>& processEvents) {
  if (processEvents)
    processEvents();
  for (const auto& country : region.countries) {
    if (country->available && !country->host.StartsWith("http") && !country->dynExit && !country->isRegion1000)
      list.push_back(country.get());
  }
  for (const auto& sub : region.subRegions)
    CollectDirectCandidates(*sub, list, processEvents);
}

size_t DropCountriesFrom(TalRegion& region, int minId) {
  const size_t before = region.countries.size();
  // Erasing frees the countries at once, unlike Replace, so no pointer to a removed one may be
  // used afterwards. With ids 1 to 5 and a minId of 4, countries 4 and 5 go; regions left empty
  // stay in the tree.
  std::erase_if(region.countries, [minId](const auto& country) { return country->eventId >= minId; });
  size_t dropped = before - region.countries.size();
  for (const auto& sub : region.subRegions)
    dropped += DropCountriesFrom(*sub, minId);
  return dropped;
}

wxString TalFlagResourceName(const wxString& flagCode) {
  const wxString name = "TALFLAG_" + (flagCode.empty() ? wxString("UNKNOWN") : flagCode);
  return kx::res::FindResource(name) ? name : wxString("TALFLAG_UNKNOWN");
}

TalLocationTree::TalLocationTree() : m_root(std::make_unique<TalRegion>()) {}

bool TalLocationTree::Replace(std::unique_ptr<TalRegion> root, const wxString& sourceText) {
  if (!root)
    root = std::make_unique<TalRegion>();
  // The text itself is not kept: a long list would stay in memory twice.
  const std::string source =
      sourceText.empty() ? std::string() : std::to_string(sourceText.length()) + ":" + MD5OfText(sourceText);
  // An empty source never counts as equal, so Clear installs its empty region each time.
  if (!source.empty() && source == m_source)
    return false;
  // The old tree must move to the retired list before m_root is assigned, since the assignment
  // would otherwise destroy it along with the countries still pointed to.
  m_retired.push_back(std::move(m_root));
  m_root = std::move(root);
  // Also overwritten when empty: after Clear, the same list text no longer matches and is
  // installed again.
  m_source = source;
  return true;
}

void TalLocationTree::Clear() {
  Replace(std::make_unique<TalRegion>());
}
