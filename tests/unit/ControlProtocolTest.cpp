/*
 * Checks the text protocol of the control channel from both ends: request lines are parsed and
 * written back, and the JSON replies are parsed again with cJSON and read field by field. Tests
 * that need locations share a fixture, which loads the small XML list below into a fresh tree
 * before each test; the others build their values by hand. Expected keys, array indexes and
 * candidate lists depend on the content and order of that list, so a change to it has to be
 * followed through the matching, location and error tests.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "vpn/ControlProtocol.h"

namespace {

// Keys 101 and 102 share a start; "United" starts two names; 152 is not
// available; "Türkiye" is matched without regard to case beyond ASCII; a
// name holds a quote and a backslash; the empty region is not in the menu.
const char* kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<kestrum key="0" name="Sorvane">
  <region key="100" name="Europe">
    <proxy key="101" flag="DE" location="Germany" host="198.18.1.1" port="1194" available="1"/>
    <proxy key="102" flag="FR" location="France" host="198.18.1.2" port="1194" available="1"/>
    <proxy key="103" flag="GB" location="United Kingdom" host="198.18.1.3" port="1194" available="1"/>
    <proxy key="105" flag="TR" location="Türkiye" host="198.18.1.5" port="1194" available="1"/>
    <region key="150" name="Nordics">
      <proxy key="152" flag="NO" location="Norway" host="198.18.1.52" port="1194" available="0"/>
    </region>
    <region key="160" name="Empty"/>
  </region>
  <proxy key="201" flag="US" location="United States" host="198.18.2.1" port="1194" available="1"/>
  <proxy key="de" flag="XX" location="Say &quot;hi&quot; \ there" host="198.18.2.9" port="1194" available="1"/>
</kestrum>)";

// Owns one parsed reply for the length of a scope. The items handed out belong to root and die
// with it, so a Json must outlive the pointers read from it.
struct Json {
  // Text that is not JSON leaves root null, which is why most tests assert root before reading
  // fields.
  explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
  ~Json() { cJSON_Delete(root); }
  // A missing name gives a null pointer, while a JSON null gives an item for which cJSON_IsNull is
  // true. The tests rely on that difference to tell a left-out field from an empty one.
  cJSON* operator[](const char* name) const { return cJSON_GetObjectItemCaseSensitive(root, name); }
  cJSON* root;
};

class ControlProtocolTest : public ::testing::Test {
protected:
  // GoogleTest runs this before each test of the fixture, so no test sees a tree changed by
  // another. The list holds non-ASCII text and so is converted explicitly from UTF-8.
  void SetUp() override {
    int counter = TAL_CountryBase;
    tree.Replace(ParseLocationDocument(wxString::FromUTF8(kList), counter));
  }
  TalCountry* Key(const char* key) { return FindLocationByKey(tree.Root(), key); }
  TalLocationTree tree;
};

} // namespace

TEST(ControlRequest, ParsesEveryCommandAndRefusesAnythingElse) {
  // What a line should parse to. Refused lines expect an empty location and no follow, so nothing
  // half-parsed is left in the request.
  struct Case {
    std::string line;
    ControlCommand command;
    std::string location;
    bool follow;
  };
  // Fields are separated by single tabs and command words are matched with their exact case:
  // "Raise" is taken, "raise" and "STATUS" are not. A location of 1025 bytes is refused here, and
  // the check after the loop takes 1024, which pins the limit from both sides.
  const Case cases[] = {
      {"Raise", ControlCommand::Raise, "", false},
      {"status", ControlCommand::Status, "", false},
      {"follow", ControlCommand::Follow, "", false},
      {"locations", ControlCommand::Locations, "", false},
      {"connect\tUnited Kingdom", ControlCommand::Connect, "United Kingdom", false},
      {"connect\tT\xc3\xbcrkiye\tfollow", ControlCommand::Connect, "T\xc3\xbcrkiye", true},
      {"disconnect\tfollow", ControlCommand::Disconnect, "", true},
      {"reconnect", ControlCommand::Reconnect, "", false},
      {"network-test", ControlCommand::NetworkTest, "", false},
      {"show", ControlCommand::Show, "", false},
      {"quit", ControlCommand::Quit, "", false},
      // Refused:
      {"", ControlCommand::Invalid, "", false},
      {"raise", ControlCommand::Invalid, "", false},
      {"Raise\tRaise", ControlCommand::Invalid, "", false},
      {"STATUS", ControlCommand::Invalid, "", false},
      {"status\tfollow", ControlCommand::Invalid, "", false},
      {"status ", ControlCommand::Invalid, "", false},
      {"connect", ControlCommand::Invalid, "", false},
      {"connect\t", ControlCommand::Invalid, "", false},
      {"connect\tGermany\tfollow\tfollow", ControlCommand::Invalid, "", false},
      {"connect\tGermany\twait", ControlCommand::Invalid, "", false},
      {"connect\tGer\x01many", ControlCommand::Invalid, "", false},
      {"connect\tGer\x7fmany", ControlCommand::Invalid, "", false},
      {"connect\t\xc3", ControlCommand::Invalid, "", false},             // cut short
      {"connect\t\xc0\xaf", ControlCommand::Invalid, "", false},         // overlong form
      {"connect\t\xed\xa0\x80", ControlCommand::Invalid, "", false},     // a surrogate
      {"connect\t\xf4\x90\x80\x80", ControlCommand::Invalid, "", false}, // past Unicode
      {"connect\t" + std::string(1025, 'a'), ControlCommand::Invalid, "", false},
      {"quit\tnow", ControlCommand::Invalid, "", false},
      {"search\tS\xc3\xa3o Paulo", ControlCommand::Search, "", false},
      {"favorite\tadd\tUnited Kingdom", ControlCommand::Favorite, "United Kingdom", false},
      {"favorite\tremove\t101", ControlCommand::Favorite, "101", false},
      {"favorite\tlist", ControlCommand::Favorite, "", false},
      {"find", ControlCommand::Find, "", false},
      {"find\tber", ControlCommand::Find, "", false},
      {"search", ControlCommand::Invalid, "", false},
      {"search\t", ControlCommand::Invalid, "", false},
      {"search\ta\tb", ControlCommand::Invalid, "", false},
      {"favorite", ControlCommand::Invalid, "", false},
      {"favorite\tadd", ControlCommand::Invalid, "", false},
      {"favorite\tadd\t", ControlCommand::Invalid, "", false},
      {"favorite\tlist\t101", ControlCommand::Invalid, "", false},
      {"favorite\ttoggle\t101", ControlCommand::Invalid, "", false},
      {"find\ta\tb", ControlCommand::Invalid, "", false},
  };
  // The search and find rows expect an empty location because their text is not kept there. That
  // text, and the choice between add, remove and list, is covered by the round trip further down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ControlRequest request = ParseControlRequest(c.line);
    EXPECT_EQ(request.command, c.command);
    EXPECT_EQ(request.location, c.location);
    EXPECT_EQ(request.follow, c.follow);
    // An error text is present exactly when the command is Invalid.
    EXPECT_EQ(request.error.empty(), c.command != ControlCommand::Invalid);
    if (c.command != ControlCommand::Invalid) {
      // The caller's side writes what the client reads.
      std::string line = FormatControlRequest(request);
      // The newline ends the request on the wire but is not part of what the parser is given, so
      // it is checked and then removed before the comparison.
      ASSERT_EQ(line.back(), '\n');
      line.pop_back();
      EXPECT_EQ(line, c.line);
    }
  }
  // The longest field that is taken.
  EXPECT_EQ(ParseControlRequest("connect\t" + std::string(1024, 'a')).command, ControlCommand::Connect);
}

TEST_F(ControlProtocolTest, LocationIsFoundByKeyNameOrUniquePrefixWithoutRegardToCase) {
  struct Case {
    const char* typed;
    LocationMatch::Kind kind;
    // Sorted as strings, since the keys found are sorted before they are compared.
    std::vector<std::string> keys; // the location, or the candidates
  };
  // Prefixes are tried against keys as well as names: "10" starts four keys, but not 152. "ermany"
  // starts nothing, so it stays Unknown, yet Germany is still offered as a candidate because its
  // name contains the text.
  const Case cases[] = {
      {"101", LocationMatch::Found, {"101"}},
      {"germany", LocationMatch::Found, {"101"}},
      {"GERM", LocationMatch::Found, {"101"}},
      {"t\xc3\x9cRK", LocationMatch::Found, {"105"}},
      {"united k", LocationMatch::Found, {"103"}},
      // An exact key beats a name that starts with it.
      {"DE", LocationMatch::Found, {"de"}},
      {"10", LocationMatch::Ambiguous, {"101", "102", "103", "105"}},
      {"united", LocationMatch::Ambiguous, {"103", "201"}},
      // Unavailable locations are found; the channel refuses them.
      {"nor", LocationMatch::Found, {"152"}},
      {"ermany", LocationMatch::Unknown, {"101"}},
      {"atlantis", LocationMatch::Unknown, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const LocationMatch match = MatchLocation(tree.Root(), wxString::FromUTF8(c.typed));
    EXPECT_EQ(match.kind, c.kind);
    // The match and the candidates go into one list, so a Found result that also carried
    // candidates, or an Unknown one that carried a location, would fail.
    std::vector<std::string> keys;
    if (match.location)
      keys.push_back(match.location->key.Utf8());
    for (const TalCountry* country : match.candidates)
      keys.push_back(country->key.Utf8());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(ControlProtocolTest, StatusCarriesTheRecordAndNullsWhatIsNotThere) {
  // running is left at its default, which has to be true for the state to read "connected"; with
  // running false the same state is named "shutting-down".
  ControlStatus status;
  status.state = Connected;
  status.hasLocation = true;
  status.locationName = wxString::FromUTF8("Say \"hi\" \\ there");
  status.locationKey = "de";
  status.since = 1700000000;
  // 2 to the power 40 is 1099511627776, too large for 32 bits but exact in a double, so the test
  // reads valuedouble and not valueint.
  status.bytesIn = 1ull << 40;
  status.bytesOut = 5;
  status.user = "demo@sorvane.example";
  status.text = "connected via Germany";
  const std::string line = ControlStatusJson(status, "heartbeat");
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so one status is one line and a reader can split
  // the stream on newlines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  Json json(line);
  ASSERT_TRUE(json.root) << line;
  EXPECT_EQ(json["version"]->valueint, kControlVersion);
  EXPECT_STREQ(json["type"]->valuestring, "status");
  EXPECT_STREQ(json["reason"]->valuestring, "heartbeat");
  EXPECT_STREQ(json["state"]->valuestring, "connected");
  EXPECT_STREQ(cJSON_GetObjectItem(json["location"], "name")->valuestring, "Say \"hi\" \\ there");
  EXPECT_EQ(json["since"]->valuedouble, 1700000000.0);
  EXPECT_EQ(json["bytes_in"]->valuedouble, static_cast<double>(1ull << 40));
  EXPECT_TRUE(cJSON_IsNull(json["last_error"]));

  // A status with nothing filled in but its state. Without a reason the field is left out
  // altogether, whereas the fields in the loop below must be present and null: cJSON_IsNull is
  // false for a missing item.
  ControlStatus out;
  out.state = WaitingForLogin;
  Json plain(ControlStatusJson(out, nullptr));
  EXPECT_EQ(plain["reason"], nullptr);
  EXPECT_STREQ(plain["state"]->valuestring, "signed-out");
  for (const char* name : {"location", "since", "user", "last_error", "retry_in"})
    EXPECT_TRUE(cJSON_IsNull(plain[name])) << name;
}

TEST(ControlStatusRetry, TheSecondsToTheNextAttemptOnlyWhileConnecting) {
  // A zero in said expects null, so the second row shows that a wait of 0 seconds is written as
  // null and not as the number 0.
  const struct {
    ConnectionState state;
    bool running;
    int retryIn;
    int said; // 0: null
  } cases[] = {
      {Connecting, true, 4, 4},
      {Connecting, true, 0, 0},
      // A value left over is never said of another state, nor while closing.
      {Disconnected, true, 3, 0},
      {Connecting, false, 3, 0},
  };
  for (const auto& c : cases) {
    ControlStatus status;
    status.state = c.state;
    status.running = c.running;
    status.retryIn = c.retryIn;
    Json json(ControlStatusJson(status, nullptr));
    ASSERT_TRUE(json.root);
    if (c.said)
      EXPECT_EQ(json["retry_in"]->valueint, c.said) << c.state;
    else
      EXPECT_TRUE(cJSON_IsNull(json["retry_in"])) << c.state;
  }
  // Only retryIn differs between the two, 5 against 4, so the countdown alone must count as a
  // change.
  ControlStatus before;
  before.state = Connecting;
  before.retryIn = 5;
  ControlStatus after = before;
  after.retryIn = 4;
  EXPECT_FALSE(before.ShowsSame(after)) << "the countdown goes to the stream";
}

TEST(ControlStatusNames, EveryStateHasItsName) {
  struct Case {
    ConnectionState state;
    bool running;
    bool signingIn;
    const char* name;
  };
  // running false wins over the connection state, and signingIn alters the name only in the
  // WaitingForLogin rows.
  const Case cases[] = {
      {Connected, true, false, "connected"},
      {Connecting, true, false, "connecting"},
      {ShuttingDown, true, false, "disconnecting"},
      {Disconnected, true, false, "disconnected"},
      {WaitingForLogin, true, false, "signed-out"},
      {WaitingForLogin, true, true, "signing-in"},
      {Working, true, false, "starting"},
      {Connected, false, false, "shutting-down"},
      // A background refresh while connected changes nothing shown.
      {Connected, true, true, "connected"},
  };
  for (const Case& c : cases) {
    ControlStatus status;
    status.state = c.state;
    status.running = c.running;
    status.signingIn = c.signingIn;
    EXPECT_STREQ(ControlStateName(status), c.name);
  }
}

TEST(ControlStatusChanges, ByteCountsAloneAreNoChange) {
  ControlStatus a;
  a.state = Connected;
  ControlStatus b = a;
  // Both counters differ from those in a, and the two must still compare as the same.
  b.bytesIn = 100;
  b.bytesOut = 7;
  EXPECT_TRUE(a.ShowsSame(b));
  b.text = "connected via France";
  EXPECT_FALSE(a.ShowsSame(b));
  // Copied from a and not from b, so that lastError is the single difference.
  ControlStatus c = a;
  c.lastError = "connection failed";
  EXPECT_FALSE(a.ShowsSame(c));
}

TEST_F(ControlProtocolTest, LocationsAreTheMenuTreeWithTheRecentOnesThatStillExist) {
  // 102 is passed as the current location. Of the three recent keys, "gone" is not in the tree.
  Json json(ControlLocationsJson(tree.Root(), Key("102"), {"105", "gone", "101"}));
  ASSERT_TRUE(json.root);
  cJSON* regions = json["regions"];
  ASSERT_EQ(cJSON_GetArraySize(regions), 1);
  cJSON* europe = cJSON_GetArrayItem(regions, 0);
  EXPECT_STREQ(cJSON_GetObjectItem(europe, "name")->valuestring, "Europe");
  // The empty region is not in the menu, so not here either.
  cJSON* below = cJSON_GetObjectItem(europe, "regions");
  // Nordics alone is left. Norway inside it is listed although it is unavailable, with available
  // set to false.
  ASSERT_EQ(cJSON_GetArraySize(below), 1);
  cJSON* norway = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(below, 0), "locations"), 0);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(norway, "available")));
  // Locations keep the order of the document, so index 1 in Europe is key 102.
  cJSON* france = cJSON_GetArrayItem(cJSON_GetObjectItem(europe, "locations"), 1);
  EXPECT_STREQ(cJSON_GetObjectItem(france, "key")->valuestring, "102");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(france, "current")));
  // Keys 201 and "de" sit directly under the root, outside any region.
  EXPECT_EQ(cJSON_GetArraySize(json["locations"]), 2);
  cJSON* recent = json["recent"];
  // "gone" is dropped and the other two keep the order they were given in, 105 before 101.
  ASSERT_EQ(cJSON_GetArraySize(recent), 2);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(recent, 0), "key")->valuestring, "105");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(recent, 1), "key")->valuestring, "101");
}

TEST_F(ControlProtocolTest, LocationsSayFavouritesAndRoundTrips) {
  LocationExtras extras;
  extras.favorites = {"152", "gone"};
  // Gives 42 ms for key 101 and -1 for the rest; a negative value is written as a null rtt_ms.
  extras.roundTripMs = [](const TalCountry& country) { return country.key == "101" ? 42L : -1L; };
  Json json(ControlLocationsJson(tree.Root(), nullptr, {}, extras));
  ASSERT_TRUE(json.root);
  ASSERT_EQ(cJSON_GetArraySize(json["favorites"]), 1) << "a favourite not in the list is left out";
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(json["favorites"], 0), "key")->valuestring, "152");
  cJSON* germany = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(json["regions"], 0), "locations"), 0);
  EXPECT_EQ(cJSON_GetObjectItem(germany, "rtt_ms")->valueint, 42);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(germany, "favorite")));
  cJSON* us = cJSON_GetArrayItem(json["locations"], 0);
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(us, "rtt_ms")));
  // Germany's 42 ms does not make it the fastest by itself: the field follows extras.fastest,
  // which is set just below.
  EXPECT_TRUE(cJSON_IsNull(json["fastest"])) << "none answered";
  extras.fastest = Key("101");
  Json withFastest(ControlLocationsJson(tree.Root(), nullptr, {}, extras));
  EXPECT_STREQ(cJSON_GetObjectItem(withFastest["fastest"], "key")->valuestring, "101");

  // The region path is passed in with each match and comes back unchanged, including its non-ASCII
  // separator.
  Json search(
      ControlSearchJson("nor", {{Key("152"), wxString::FromUTF8("Europe \xe2\x80\xba Nordics")}}, nullptr, extras));
  ASSERT_TRUE(search.root);
  EXPECT_STREQ(search["type"]->valuestring, "search");
  cJSON* match = cJSON_GetArrayItem(search["matches"], 0);
  EXPECT_STREQ(cJSON_GetObjectItem(match, "region")->valuestring, "Europe \xe2\x80\xba Nordics");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(match, "favorite")));

  // Here a favourite that is not in the tree is reported under "missing", unlike in the locations
  // reply, which drops it.
  Json favorites(ControlFavoritesJson(tree.Root(), nullptr, extras));
  ASSERT_TRUE(favorites.root);
  EXPECT_EQ(cJSON_GetArraySize(favorites["favorites"]), 1);
  EXPECT_STREQ(cJSON_GetArrayItem(favorites["missing"], 0)->valuestring, "gone");

  // Passed by pointer so that false can be told from not said: a pointer to false writes the
  // field, and no pointer leaves it out.
  const bool changed = false;
  Json result(ControlResultJson("favorite", Key("101"), &changed));
  EXPECT_TRUE(cJSON_IsFalse(result["changed"]));
  EXPECT_EQ(Json(ControlResultJson("connect", Key("101")))["changed"], nullptr) << "only where it is said";
}

TEST_F(ControlProtocolTest, ErrorsNameTheirCandidates) {
  // Candidates are written in the order given, so index 1 is key 201, United States.
  Json json(ControlErrorJson("connect", "ambiguous-location", "two", {Key("103"), Key("201")}));
  ASSERT_TRUE(json.root);
  EXPECT_STREQ(json["error"]->valuestring, "ambiguous-location");
  ASSERT_EQ(cJSON_GetArraySize(json["candidates"]), 2);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(json["candidates"], 1), "name")->valuestring, "United States");
}
