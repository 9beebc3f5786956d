#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <wx/string.h>

#include "base/KXIds.h"

class wxXmlNode;

// Thrown by the builders for a list that must not be used at all.
class TalInvalidListError : public std::runtime_error {
public:
  TalInvalidListError() : std::runtime_error("Invalid proxy list") {}
};

// A text of the location list, held as UTF-8 and read as a wxString. A list
// of a thousand locations holds five texts each; as wxString (wide
// characters, room for only three in the string itself, and a conversion
// cache) they took more memory than the rest of the client's data.
class TalText {
public:
  TalText() = default;
  TalText(const wxString& text) : m_utf8(text.utf8_str()) {}
  // A literal of the program (ASCII).
  TalText(const char* text) : m_utf8(text) {}
  TalText& operator=(const wxString& text) {
    m_utf8 = text.utf8_str();
    return *this;
  }
  TalText& operator=(const char* text) {
    m_utf8 = text;
    return *this;
  }

  operator wxString() const { return Str(); }
  wxString Str() const { return wxString::FromUTF8(m_utf8.data(), m_utf8.size()); }
  const std::string& Utf8() const { return m_utf8; }
  const char* utf8_str() const { return m_utf8.c_str(); }
  bool empty() const { return m_utf8.empty(); }
  // prefix: ASCII.
  bool StartsWith(const char* prefix) const { return m_utf8.rfind(prefix, 0) == 0; }

  friend bool operator==(const TalText& a, const TalText& b) { return a.m_utf8 == b.m_utf8; }
  friend bool operator==(const TalText& a, const wxString& b) { return a.Str() == b; }
  friend bool operator==(const TalText& a, const char* b) { return a.m_utf8 == b; }
  friend bool operator!=(const TalText& a, const TalText& b) { return !(a == b); }
  friend bool operator!=(const TalText& a, const wxString& b) { return !(a == b); }
  friend bool operator!=(const TalText& a, const char* b) { return !(a == b); }

  friend std::ostream& operator<<(std::ostream& out, const TalText& text) { return out << text.m_utf8; }

private:
  std::string m_utf8;
};

// A node of the location tree. Built from the server's list; the texts are
// the attribute values as sent.
class TalLocation {
public:
  TalLocation() = default;
  TalLocation(const TalLocation&) = default;
  TalLocation(TalLocation&&) = default;
  TalLocation& operator=(const TalLocation&) = default;
  TalLocation& operator=(TalLocation&&) = default;
  virtual ~TalLocation();

  TalText key;
  TalText flag;
  TalText name;
  TalText host;
  TalText port;

protected:
  // Reads "key" (default "-1"); an empty one throws TalInvalidListError.
  void ReadKey(const wxXmlNode& node);
};

// A leaf: one server the user can pick.
class TalCountry : public TalLocation {
public:
  TalCountry();
  // counter already holds this country's id.
  TalCountry(const wxXmlNode& node, int counter);

  int eventId = 0;
  bool available = false;
  bool isRegion1000 = false;
  // Kept from the list; nothing in the client acts on these two.
  bool middleLayer = false;
  std::vector<wxString> alternateProxies;
  bool dynExit = false;
};

// An inner node; children in document order. A region owns its children.
class TalRegion : public TalLocation {
public:
  // The empty region: all texts empty, no children.
  TalRegion() = default;
  // Builds the whole subtree; counter is advanced once per country. A null
  // node gives the empty region. Regions nested deeper than kMaxDepth make
  // the list unusable (TalInvalidListError): menus and searches recurse.
  TalRegion(const wxXmlNode* node, int& counter, int depth = 0);
  static constexpr int kMaxDepth = 16;

  TalRegion(const TalRegion&) = delete;
  TalRegion& operator=(const TalRegion&) = delete;

  std::vector<std::unique_ptr<TalCountry>> countries;
  std::vector<std::unique_ptr<TalRegion>> subRegions;
};

// The country of that key (exact text); null when none. Within one region
// the last match wins, and a match in the region beats its sub-regions.
TalCountry* FindLocationByKey(const TalRegion& region, const wxString& key);
// Same rule, by menu id.
TalCountry* FindLocationByEventId(const TalRegion& region, int eventId);

// Appends, depth first, the countries that may be picked automatically:
// available, not a web address, not dynamic-exit and not of region 1000.
// processEvents, when given, is called once for every region visited before
// its countries are looked at; the GUI passes its safe yield there.
void CollectDirectCandidates(const TalRegion& region, std::vector<TalCountry*>& list,
                             const std::function<void()>& processEvents = {});

// Removes every country whose id is minId or more; returns how many went.
size_t DropCountriesFrom(TalRegion& region, int minId);

// Name of the embedded PNG for a flag code: "TALFLAG_" + code ("UNKNOWN" for
// an empty code), or "TALFLAG_UNKNOWN" when there is no such image.
wxString TalFlagResourceName(const wxString& flagCode);

// Owns the application's location tree and every tree it replaced: country
// pointers held elsewhere (the connection record, menu items, the queued
// location) stay valid for the rest of the run. Main thread only.
class TalLocationTree {
public:
  TalLocationTree();
  TalLocationTree(const TalLocationTree&) = delete;
  TalLocationTree& operator=(const TalLocationTree&) = delete;

  TalRegion& Root() { return *m_root; }
  const TalRegion& Root() const { return *m_root; }

  // Installs root as the tree; the previous tree is retired, not freed at
  // once (see FreeRetired).
  // When sourceText is not empty and equals the text of the installed tree,
  // the installed tree stays and root is discarded instead: a list refreshed
  // every few minutes must not pile up identical copies. Returns whether
  // root was installed.
  bool Replace(std::unique_ptr<TalRegion> root, const wxString& sourceText = wxString());
  // Installs the empty region (sign-out).
  void Clear();

  size_t RetiredCount() const { return m_retired.size(); }
  // Frees the retired trees. Only where nothing can still point into them:
  // the main loop outside any menu or dialog.
  void FreeRetired() { m_retired.clear(); }

private:
  std::unique_ptr<TalRegion> m_root;
  // The length and digest of the installed tree's text; empty for none.
  std::string m_source;
  std::vector<std::unique_ptr<TalRegion>> m_retired;
};
