/*
 * Checks how location list XML becomes a tree of regions and countries, and how that tree is
 * searched, filtered and replaced. Build constructs a TalRegion straight from the parsed document,
 * so a TalInvalidListError reaches the test, whereas ParseLocationDocument is expected to return
 * null for a list nested too deeply. Event ids come from a counter passed by reference that holds
 * the last id handed out. Lookups return pointers into the tree, so the root or the
 * TalLocationTree has to stay alive while they are used.
 */
#include <gtest/gtest.h>

#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include "TestHelpers.h"
#include "misc/ResourceStore.h"
#include "service/KXLocationList.h"
#include "service/TalLocation.h"

namespace {

// ReadFile gives empty text for a fixture it cannot open, so a missing file surfaces in Build as
// "fixture is not XML".
std::string Fixture(const char* name) {
  return ReadFile(wxString(SORVANE_FIXTURES) + "/" + name);
}

// Builds straight from the document so that the builder's exception is seen.
std::unique_ptr<TalRegion> Build(const std::string& xml, int& counter) {
  // The stream reads the bytes of xml in place, and the document is destroyed on return, so the
  // finished region must not keep pointers into either.
  wxMemoryInputStream input(xml.data(), xml.size());
  wxXmlDocument document;
  if (!document.Load(input, "UTF-8"))
    throw std::logic_error("fixture is not XML");
  return std::make_unique<TalRegion>(document.GetRoot(), counter);
}

std::unique_ptr<TalRegion> Build(const std::string& xml) {
  // For tests that do not need the final count: numbering restarts at the base on each call, so
  // the first country gets 6001.
  int counter = TAL_CountryBase;
  return Build(xml, counter);
}

std::vector<wxString> Keys(const std::vector<TalCountry*>& countries) {
  std::vector<wxString> keys;
  for (const TalCountry* c : countries)
    keys.push_back(c->key);
  return keys;
}

} // namespace

TEST(LocationModel, BareProxyTakesEveryDefault) {
  // An absent key becomes "-1" for the root and the country alike. That differs from a key that is
  // present but empty, which makes the whole list invalid.
  auto root = Build("<kestrum><proxy/></kestrum>");
  EXPECT_EQ(root->key, "-1");
  EXPECT_EQ(root->name, "Root");
  // ASSERT rather than EXPECT, because indexing an empty vector on the next line would be
  // undefined behaviour.
  ASSERT_EQ(root->countries.size(), 1u);
  const TalCountry& c = *root->countries[0];
  EXPECT_EQ(c.key, "-1");
  EXPECT_EQ(c.flag, "Unknown");
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.port, "");
  EXPECT_EQ(c.eventId, 6001);
  EXPECT_FALSE(c.available);
  EXPECT_FALSE(c.isRegion1000);
  EXPECT_FALSE(c.middleLayer);
  EXPECT_FALSE(c.dynExit);
  EXPECT_TRUE(c.alternateProxies.empty());

  // Before any list arrives the tree is the empty region.
  int counter = TAL_CountryBase;
  // A null node is accepted and leaves the names empty, unlike a bare document element, which gets
  // "-1" and "Root".
  TalRegion none(nullptr, counter);
  TalLocationTree tree;
  for (const TalRegion* r : {&none, &tree.Root()}) {
    EXPECT_EQ(r->key, "");
    EXPECT_EQ(r->name, "");
    EXPECT_TRUE(r->countries.empty());
    EXPECT_TRUE(r->subRegions.empty());
  }
}

TEST(LocationModel, FlagAttributesCountOnlyForTheirExactValue) {
  // The near misses matter as much as the hits: " 1" shows that values are not trimmed, "10000"
  // that a matching prefix is not enough, and the last row that attribute names are
  // case-sensitive.
  const struct {
    const char* attributes;
    bool available, region1000, middleLayer, dynExit;
  } cases[] = {
      {R"(available="1")", true, false, false, false},
      {R"(available="yes")", false, false, false, false},
      {R"(available="true")", false, false, false, false},
      {R"(available=" 1")", false, false, false, false},
      {R"(region_key="1000")", false, true, false, false},
      {R"(region_key="1")", false, false, false, false},
      {R"(region_key="10000")", false, false, false, false},
      {R"(middlelayer="1")", false, false, true, false},
      {R"(dyn_exit="1")", false, false, false, true},
      {R"(dyn_exit="2" Available="1" DYN_EXIT="1")", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto root = Build(std::string("<kestrum><proxy ") + c.attributes + "/></kestrum>");
    // Using at() makes a missing country throw and fail the test instead of reading past the end.
    const TalCountry& country = *root->countries.at(0);
    EXPECT_EQ(country.available, c.available) << c.attributes;
    EXPECT_EQ(country.isRegion1000, c.region1000) << c.attributes;
    EXPECT_EQ(country.middleLayer, c.middleLayer) << c.attributes;
    EXPECT_EQ(country.dynExit, c.dynExit) << c.attributes;
  }
}

TEST(LocationModel, AlternateProxiesKeepInnerEmptyPiecesButNotATrailingOne) {
  // Only the last piece is dropped when it is empty. So "," splits into two empty pieces and keeps
  // the first, while an empty value gives no pieces at all.
  const struct {
    const char* value;
    std::vector<wxString> expected;
  } cases[] = {
      {"a:1,,b:2", {"a:1", "", "b:2"}},
      {"a:1,b:2,", {"a:1", "b:2"}},
      {",a", {"", "a"}},
      {",", {""}},
      {"", {}},
      {"solo", {"solo"}},
  };
  for (const auto& c : cases) {
    auto root = Build(std::string("<kestrum><proxy alternate_proxies=\"") + c.value + "\"/></kestrum>");
    EXPECT_EQ(root->countries.at(0)->alternateProxies, c.expected) << c.value;
  }
}

TEST(LocationModel, TypicalListBuildsTheTreeWithIdsInDocumentOrder) {
  int counter = TAL_CountryBase;
  auto root = Build(Fixture("locations-typical.xml"), counter);
  EXPECT_EQ(root->key, "root");
  EXPECT_EQ(root->name, "All locations");
  // Ten countries were numbered from base 6000, so the counter ends on the last id used, not on
  // the next free one.
  EXPECT_EQ(counter, 6010);

  ASSERT_EQ(root->subRegions.size(), 3u);
  const TalRegion& eu = *root->subRegions[0];
  EXPECT_EQ(eu.name, "Europe");
  ASSERT_EQ(eu.subRegions.size(), 1u);
  EXPECT_EQ(eu.subRegions[0]->name, "Nordic");
  EXPECT_EQ(root->subRegions[2]->name, "Nothing yet");
  EXPECT_TRUE(root->subRegions[2]->countries.empty());
  // "Proxy", "Region" and "note" are not locations.
  ASSERT_EQ(root->countries.size(), 1u);
  EXPECT_EQ(root->countries[0]->key, "top");

  // Depth first, children in document order: the nested region's country
  // comes between its neighbours.
  const std::pair<const char*, int> ids[] = {{"de1", 6001}, {"fr1", 6002}, {"no1", 6003}, {"ch1", 6004},
                                             {"us1", 6005}, {"web", 6006}, {"dyn", 6007}, {"r1000", 6008},
                                             {"off", 6009}, {"top", 6010}};
  for (auto [key, id] : ids) {
    const TalCountry* c = FindLocationByKey(*root, key);
    ASSERT_NE(c, nullptr) << key;
    EXPECT_EQ(c->eventId, id) << key;
    // Both lookups must return the same pointer, which ties key and id to one object rather than
    // to two equal ones.
    EXPECT_EQ(FindLocationByEventId(*root, id), c) << key;
  }
  // 6000 and 6011 lie just outside the range in use, so an off-by-one in the numbering or the
  // search would show here.
  EXPECT_EQ(FindLocationByEventId(*root, 6000), nullptr);
  EXPECT_EQ(FindLocationByEventId(*root, 6011), nullptr);

  const TalCountry& fr = *FindLocationByKey(*root, "fr1");
  EXPECT_EQ(fr.name, "Paris & Lyon");
  EXPECT_EQ(fr.flag, "fr");
  EXPECT_EQ(fr.host, "fr1.vpn.example");
  EXPECT_EQ(fr.port, "443");
  EXPECT_TRUE(fr.middleLayer);
  EXPECT_EQ(FindLocationByKey(*root, "ch1")->name, wxString::FromUTF8("Zürich"));
  EXPECT_EQ(FindLocationByKey(*root, "top")->flag, "");
}

TEST(LocationModel, CounterRunsOnAcrossCallsItIsGiven) {
  // Starting at 6990 makes the twelve ids run from 6991 to 7002, across the limit that the drop
  // below is tested with.
  int counter = 6990;
  std::string xml = "<kestrum>";
  for (int i = 0; i < 12; ++i)
    xml += "<proxy/>";
  xml += "</kestrum>";
  auto root = Build(xml, counter);
  EXPECT_EQ(root->countries.front()->eventId, 6991);
  EXPECT_EQ(root->countries.back()->eventId, 7002);
  EXPECT_EQ(counter, 7002);

  // The limit itself is dropped along with everything above it: 7000, 7001 and 7002 go, and the
  // nine countries from 6991 to 6999 stay.
  EXPECT_EQ(DropCountriesFrom(*root, TAL_LastCountry), 3u);
  EXPECT_EQ(root->countries.size(), 9u);
  EXPECT_EQ(root->countries.back()->eventId, 6999);
}

TEST(LocationModel, EmptyKeyAnywhereMakesTheListInvalid) {
  const std::string cases[] = {
      Fixture("locations-empty-key.xml"),
      R"(<kestrum key=""><proxy key="a"/></kestrum>)",
      R"(<kestrum><region key=""><proxy key="a"/></region></kestrum>)",
      R"(<kestrum><region><region><proxy key="a"/><proxy key=""/></region></region></kestrum>)",
  };
  for (const std::string& xml : cases) {
    try {
      // The result is not needed, since the constructor should throw. An exception of another type
      // is not caught here and fails the test, so broken XML cannot pass for an invalid list.
      Build(xml);
      ADD_FAILURE() << "accepted: " << xml;
    } catch (const TalInvalidListError& e) {
      EXPECT_STREQ(e.what(), "Invalid proxy list");
    }
  }
  // An absent key is fine, and so is an empty key on an element that is not a location.
  EXPECT_NO_THROW(Build(R"(<kestrum><region><proxy/></region><other key=""/></kestrum>)"));
}

TEST(LocationModel, KeyLookupPrefersTheLastDirectMatchThenTheFirstSubRegion) {
  auto root = Build(Fixture("locations-duplicate-keys.xml"));
  // A lookup starts at the region it is given. From the root "deep" is found under a, which comes
  // first, but from b the same key yields b's own country.
  const TalRegion& a = *root->subRegions[0];
  const TalRegion& b = *root->subRegions[1];
  const struct {
    const TalRegion* region;
    const char* key;
    const char* expectedName; // null: not found
  } cases[] = {
      {root.get(), "dup", "A second"},    // later of two in the same region
      {root.get(), "deep", "A inner"},    // first sub-region in order wins
      {root.get(), "shadow", "A shadow"}, // the region's own beats its sub-region
      {root.get(), "top", "Top"},         //
      {&b, "deep", "B"},                  //
      {&b, "dup", "B dup"},               //
      {root.get(), "case", nullptr},      // exact text only
      {root.get(), "Case", "B upper"},    //
      {root.get(), "", nullptr},          //
      {&b, "top", nullptr},               // never looks upwards
      {&a, "B", nullptr},
  };
  for (const auto& c : cases) {
    const TalCountry* found = FindLocationByKey(*c.region, c.key);
    if (!c.expectedName) {
      EXPECT_EQ(found, nullptr) << c.key;
      continue;
    }
    // Checked before the name is read, because a null pointer would crash the run. A failure here
    // ends the test, so the remaining rows are not tried.
    ASSERT_NE(found, nullptr) << c.key;
    EXPECT_EQ(found->name, c.expectedName) << c.key;
  }
}

TEST(LocationModel, DirectCandidatesSkipWebUnavailableDynamicAndRegion1000) {
  auto root = Build(Fixture("locations-typical.xml"));
  // This order differs from the id order: "no1" has a lower id than "ch1" but is collected after
  // it, because it sits in a nested region.
  std::vector<TalCountry*> list;
  int processed = 0;
  CollectDirectCandidates(*root, list, [&processed] { ++processed; });
  // A region's own countries first, then its sub-regions.
  EXPECT_EQ(Keys(list), (std::vector<wxString>{"top", "de1", "fr1", "ch1", "no1", "us1"}));
  // Five calls fit the root, its three sub-regions and the nested "Nordic", not the six countries
  // collected. The callback therefore must not be taken as a count of results.
  EXPECT_EQ(processed, 5);

  // Appends to what is there; no callback needed.
  CollectDirectCandidates(*root->subRegions[1], list);
  // Six entries become seven although "us1" was already there: duplicates are not filtered, so a
  // caller that reuses a list must clear it first.
  EXPECT_EQ(list.size(), 7u);
  EXPECT_EQ(list.back()->key, "us1");

  // Only a host beginning with "http" (exactly) is a web address.
  auto hosts = Build(R"(<kestrum><proxy key="a" available="1" host="HTTP.vpn.example"/>)"
                     R"(<proxy key="b" available="1" host="httpd.vpn.example"/>)"
                     R"(<proxy key="c" available="1" host="http://x"/></kestrum>)");
  std::vector<TalCountry*> hostList;
  CollectDirectCandidates(*hosts, hostList);
  EXPECT_EQ(Keys(hostList), (std::vector<wxString>{"a"}));
}

TEST(LocationModel, FlagImageNameFallsBackToUnknown) {
  // The code is upper-cased and put after "TALFLAG_", which is why "_england" leads to a double
  // underscore. A code with no image, such as "ZZ" or "../US", ends at the unknown flag, so each
  // row expects a resource.
  const struct {
    const char* code;
    const char* resource; // as embedded
  } cases[] = {
      {"us", "TALFLAG_US"},
      {"US", "TALFLAG_US"},
      {"Unknown", "TALFLAG_UNKNOWN"},
      {"", "TALFLAG_UNKNOWN"},
      {"ZZ", "TALFLAG_UNKNOWN"},
      {"_england", "TALFLAG__ENGLAND"},
      {"_UNITED-NATIONS", "TALFLAG__UNITED-NATIONS"},
      {"EU", "TALFLAG_EU"},
      {"../US", "TALFLAG_UNKNOWN"},
  };
  for (const auto& c : cases) {
    const kx::res::EmbeddedResource* found = kx::res::FindResource(TalFlagResourceName(c.code));
    ASSERT_NE(found, nullptr) << c.code;
    EXPECT_STREQ(found->name, c.resource) << c.code;
  }
}

TEST(LocationModel, ReplacedTreesStayAliveAndIdenticalListsAreNotStacked) {
  TalLocationTree tree;
  const std::string xml = Fixture("locations-typical.xml");
  const wxString text = wxString::FromUTF8(xml.c_str());

  EXPECT_TRUE(tree.Replace(Build(xml), text));
  TalCountry* held = FindLocationByKey(tree.Root(), "de1");
  ASSERT_NE(held, nullptr);
  // The empty tree present from the start counts as retired once the first list replaces it.
  EXPECT_EQ(tree.RetiredCount(), 1u);

  // The same text again keeps the installed tree and its pointers.
  EXPECT_FALSE(tree.Replace(Build(xml), text));
  EXPECT_EQ(FindLocationByKey(tree.Root(), "de1"), held);
  EXPECT_EQ(tree.RetiredCount(), 1u);

  // A different list (or one without text) replaces it; the old country is
  // still readable (the sanitizer build checks this).
  EXPECT_TRUE(tree.Replace(Build("<kestrum><proxy key=\"de1\" location=\"New\"/></kestrum>")));
  EXPECT_NE(FindLocationByKey(tree.Root(), "de1"), held);
  EXPECT_EQ(held->name, "Frankfurt");
  tree.Clear();
  EXPECT_TRUE(tree.Root().countries.empty());
  EXPECT_EQ(held->host, "de1.vpn.example");
  // The three are the initial empty tree, the typical list that held points into, and the
  // one-country list that Clear put aside.
  EXPECT_EQ(tree.RetiredCount(), 3u);

  // After a sign-out the same text installs again.
  EXPECT_TRUE(tree.Replace(Build(xml), text));

  // Once nothing can point into them, the retired trees go; the installed
  // one stays.
  tree.FreeRetired();
  EXPECT_EQ(tree.RetiredCount(), 0u);
  // The country is looked up afresh because held pointed into a retired tree and is dangling after
  // FreeRetired.
  EXPECT_EQ(FindLocationByKey(tree.Root(), "de1")->name, "Frankfurt");
}

TEST(LocationModel, RegionsNestedTooDeeplyMakeTheListInvalid) {
  // The depth counts region elements inside the document element, so kMaxDepth of them are still
  // accepted and one more is refused.
  auto nested = [](int depth) {
    std::string xml = "<kestrum>";
    for (int i = 0; i < depth; ++i)
      xml += "<region>";
    xml += "<proxy key=\"a\"/>";
    for (int i = 0; i < depth; ++i)
      xml += "</region>";
    return xml + "</kestrum>";
  };
  EXPECT_NO_THROW(Build(nested(TalRegion::kMaxDepth)));
  EXPECT_THROW(Build(nested(TalRegion::kMaxDepth + 1)), TalInvalidListError);
  int counter = TAL_CountryBase;
  EXPECT_EQ(ParseLocationDocument(wxString::FromUTF8(nested(5000).c_str()), counter), nullptr);
}
