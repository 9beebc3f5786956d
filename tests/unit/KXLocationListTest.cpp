/*
 * Checks the life of the location list: the address it is requested from, the scrambled copy kept
 * on disk, and ParseProxiesList, which turns a reply into the tree in LocationState. A good reply
 * replaces the tree and may be saved as the cache; a bad one leaves the tree alone or lets a
 * recent cache stand in. The fixture gives each test its own folder, settings, log and state.
 * Tests compare the address of the root to tell a kept tree from a new one, and exact log lines to
 * show which path was taken.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <wx/datetime.h>
#include <wx/filename.h>

#include <wx/filefn.h>

#include "TestHelpers.h"
#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "service/KXLocationList.h"

namespace {

std::string Fixture(const char* name) {
  return ReadFile(wxString(SORVANE_FIXTURES) + "/" + name);
}

wxString Text(const std::string& utf8) {
  return wxString::FromUTF8(utf8.data(), utf8.size());
}

// count countries spread over a few regions.
std::string ListOf(int count) {
  std::string xml = "<kestrum>";
  for (int i = 0; i < count; ++i) {
    // A new region opens at each multiple of 250, closing the one before it except at the start.
    // ListOf(1003) gives regions R0 to R4 with keys k0 to k1002, and ListOf(0) gives a list
    // without a region.
    if (i % 250 == 0)
      xml += (i ? "</region>" : "") + std::string("<region name=\"R") + std::to_string(i / 250) + "\">";
    xml += "<proxy key=\"k" + std::to_string(i) + "\" host=\"h" + std::to_string(i) + ".vpn.example\"/>";
  }
  xml += count ? "</region></kestrum>" : "</kestrum>";
  return xml;
}

// Adds the region's own countries to those of its subregions at any depth, so a country counts
// wherever the list placed it.
size_t CountCountries(const TalRegion& region) {
  size_t n = region.countries.size();
  for (const auto& sub : region.subRegions)
    n += CountCountries(*sub);
  return n;
}

// Sets the access and modification times and leaves the creation time out. ASSERT_TRUE needs a
// function that returns void, and its failure ends this helper, not the calling test.
void SetAge(const wxString& path, time_t seconds) {
  const wxDateTime then(time(nullptr) - seconds);
  ASSERT_TRUE(wxFileName(path).SetTimes(&then, &then, nullptr));
}

// Sends the framework's log records to the log file, as the application does.
class RoutedFrameworkLog {
public:
  // SetActiveTarget hands back the target it replaces. The destructor uses this twice over: it
  // puts the old target back and deletes the one made here. A copy would restore and delete a
  // second time, so copying is ruled out.
  RoutedFrameworkLog() : m_previous(wxLog::SetActiveTarget(new NWLoggerTarget)) {}
  ~RoutedFrameworkLog() { delete wxLog::SetActiveTarget(m_previous); }
  RoutedFrameworkLog(const RoutedFrameworkLog&) = delete;
  RoutedFrameworkLog& operator=(const RoutedFrameworkLog&) = delete;

private:
  wxLog* m_previous;
};

// The settings are built from the folder, so the folder has to be declared first. LocationCount
// starts at 4, which makes a reset to 0 visible.
class LocationList : public ::testing::Test {
protected:
  TempFolder folder;
  TestSettings config{folder, "LocationCount=4\n"};
  ScopedLog log;
  LocationState state;

  wxString CachePath() const { return folder.Path() + "current_cache.dat"; }

  // handleCache lets the call save a good list and fall back on the stored one; quiet drops the
  // progress lines from the log.
  bool Parse(const std::string& utf8, bool handleCache, bool quiet) {
    return ParseProxiesList(state, config, folder.Path(), Text(utf8), handleCache, quiet);
  }

  // This unit's log lines, without the time and thread prefix.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log.Text());
    for (std::string line; std::getline(in, line);) {
      // The marker is 9 characters long, so the text after it starts at at + 9. Lines without the
      // marker are left out.
      if (size_t at = line.find("MAINAPP: "); at != std::string::npos)
        lines.push_back(line.substr(at + 9));
    }
    return lines;
  }

  // Changed settings are flushed first, so the file shows what the code under test has set.
  std::string StoredSettings() {
    FlushSettings(config);
    return ReadFile(config.FilePath());
  }
};

const std::string kParsing = "CKXMainApp::ParseProxiesList: Parsing.";
const std::string kTrying = "CKXMainApp::ParseProxiesList: Trying backup.";
const std::string kSaving = "CKXMainApp::ParseProxiesList: saving backup.";
const std::string kReading = "CKXMainApp::ParseProxiesList: Reading backup.";
const std::string kTooOld = "CKXMainApp::ParseProxiesList: Backup is too old. Discarding.";
const std::string kEnd = "CKXMainApp::ParseProxiesList: End.";

} // namespace

TEST(LocationUrl, FixedIdentityGivesHashAndIdentityText) {
  TempFolder folder;
  // The host is cut at its first dot, so box.corp.example appears as box, and the operating system
  // is not part of the identity text. The lu value at the end of the path is LocationCount: 7 in
  // the first case, 0 where the setting is missing.
  const ClientIdentityInputs jdoe{"jdoe", "box.corp.example", "/home/jdoe/.config/Sorvane/SorvaneVPN/",
                                  "Linux 6.1.0-18-amd64 x86_64"};
  const ClientIdentityInputs solo{"solo", "standalone", "/u/", ""};
  const struct {
    const ClientIdentityInputs* who;
    const char* settings;
    const char* identity;
    const char* path;
  } cases[] = {
      {&jdoe, "LocationCount=7\n", "jdoe|box|/home/jdoe/.config/Sorvane/SorvaneVPN/",
       "/api/proxies_list/jane@example.com/p4ss/sorvane_vpn:2.9.3/252df303664e91a4b489267e82171197/"
       "amRvZXxib3h8L2hvbWUvamRvZS8uY29uZmlnL1NvcnZhbmUvU29ydmFuZVZQTi98TGludXggNi4xLjAtMTgtYW1kNjQgeDg2XzY0?lu=7"},
      {&solo, "", "solo|standalone|/u/",
       "/api/proxies_list/jane@example.com/p4ss/sorvane_vpn:2.9.3/0e28006d186693e57c824f794a5964b7/"
       "c29sb3xzdGFuZGFsb25lfC91L3w=?lu=0"},
  };
  for (const auto& c : cases) {
    TestSettings config(folder, c.settings);
    EXPECT_EQ(ClientIdentity(*c.who), c.identity);
    EXPECT_EQ(BuildLocationListUrl(config, "jane@example.com", "p4ss", *c.who), c.path);
  }

  // Credentials go in as they are, but for what would break the path.
  TestSettings config(folder, "");
  // Signs such as +, $, & and = stay, while a space, slash, question mark, hash, percent sign,
  // control character or non-ASCII byte is escaped. Escaping works on UTF-8 bytes, so one ö
  // becomes %C3%B6.
  const struct {
    const char *user, *password, *start;
  } credentials[] = {
      {"jane+vpn@example.com", "p4$$w0rd!&=", "/api/proxies_list/jane+vpn@example.com/p4$$w0rd!&=/"},
      {"a b", "p/w?#%", "/api/proxies_list/a%20b/p%2Fw%3F%23%25/"},
      {"j\xc3\xb6rg", "\t\x7f", "/api/proxies_list/j%C3%B6rg/%09%7F/"},
  };
  for (const auto& c : credentials)
    EXPECT_TRUE(BuildLocationListUrl(config, wxString::FromUTF8(c.user), wxString::FromUTF8(c.password), solo)
                    .StartsWith(wxString(c.start) + "sorvane_vpn:2.9.3/"))
        << c.start;

  const ClientIdentityInputs system = SystemIdentityInputs(folder.Path());
  EXPECT_FALSE(system.userId.empty());
  EXPECT_EQ(system.userFolder, folder.Path());
  EXPECT_TRUE(ClientIdentity(system).EndsWith("|" + folder.Path()));
  // The folder is cut off first because its path may contain dots; what remains must have none,
  // which shows that the host was shortened.
  EXPECT_FALSE(ClientIdentity(system).BeforeLast('|').Contains("."));
}

TEST(LocationCache, ScrambleIsItsOwnInverseAndWrapsAt256) {
  std::string text;
  // 300 bytes go past one full round of 256. Each byte is combined by XOR with its position modulo
  // 256, so bytes 0 and 256 stay as they are and byte 299 uses 299 - 256 = 43. Doing it twice
  // gives the text back.
  for (int i = 0; i < 300; ++i)
    text += static_cast<char>('A' + i % 26);
  const std::string scrambled = ScrambleLocationCache(text);
  ASSERT_EQ(scrambled.size(), 300u);
  EXPECT_EQ(scrambled[0], text[0]);
  EXPECT_EQ(static_cast<unsigned char>(scrambled[1]), static_cast<unsigned char>(text[1] ^ 1));
  EXPECT_EQ(static_cast<unsigned char>(scrambled[255]), static_cast<unsigned char>(text[255] ^ 0xff));
  EXPECT_EQ(scrambled[256], text[256]);
  EXPECT_EQ(static_cast<unsigned char>(scrambled[299]), static_cast<unsigned char>(text[299] ^ 43));
  EXPECT_EQ(ScrambleLocationCache(scrambled), text);

  const std::string utf8 = "Z\xc3\xbcrich \xe2\x82\xac";
  EXPECT_EQ(ScrambleLocationCache(ScrambleLocationCache(utf8)), utf8);
}

TEST_F(LocationList, GoodListIsInstalledSavedAndResetsTheCount) {
  const std::string xml = Fixture("locations-typical.xml");
  ASSERT_TRUE(Parse(xml, true, false));
  EXPECT_EQ(CountCountries(state.tree.Root()), 10u);
  EXPECT_EQ(state.tree.Root().name, "All locations");
  EXPECT_EQ(Lines(), (std::vector<std::string>{kParsing, kSaving, kEnd}));

  EXPECT_EQ(ReadFile(CachePath()), ScrambleLocationCache(xml));
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(CachePath()), 0600);
  }
  // No half-way file may stay beside the finished cache.
  EXPECT_FALSE(wxFileExists(CachePath() + ".new"));

  EXPECT_NE(StoredSettings().find("LocationCount=0"), std::string::npos) << StoredSettings();
  const ClientIdentityInputs who{"u", "h", "/f/", "os"};
  EXPECT_TRUE(BuildLocationListUrl(config, "e", "p", who).EndsWith("?lu=0"));
}

TEST_F(LocationList, UnusableTextChangesNothing) {
  ASSERT_TRUE(Parse(Fixture("locations-typical.xml"), false, true));
  const TalRegion* installed = &state.tree.Root();
  // Sets the count to 4 again, so a failed parse that reset it to 0 would show in the stored
  // settings below.
  WriteSettingLong(config, kx::key::LocationCount, 4);
  RoutedFrameworkLog routed;

  const std::string cases[] = {
      "",
      "Invalid user name or password",
      R"(<html><body>503 Service Unavailable</body></html>)",
      R"(<Kestrum><proxy key="a"/></Kestrum>)",
      R"(<kestrum><proxy key="a"/>)",
      Fixture("locations-empty-key.xml"),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(Parse(text, false, false)) << text;
    // An unchanged address means the installed tree was not even rebuilt with the same content.
    EXPECT_EQ(&state.tree.Root(), installed) << text;
    EXPECT_FALSE(wxFileExists(CachePath())) << text;
  }
  EXPECT_NE(StoredSettings().find("LocationCount=4"), std::string::npos);
  // The parser's own complaints stay out of the log.
  EXPECT_EQ(log.Text().find("XML"), std::string::npos) << log.Text();
}

TEST_F(LocationList, WithoutACacheABadReplyLogsOnlyItsProgress) {
  EXPECT_FALSE(Parse("", true, false));
  EXPECT_EQ(Lines(), (std::vector<std::string>{kParsing, kTrying, kEnd}));
  // This call is quiet, so the log still holds the three lines of the first one.
  EXPECT_FALSE(Parse("<other/>", true, true));
  EXPECT_EQ(Lines().size(), 3u);
  EXPECT_TRUE(state.tree.Root().countries.empty() && state.tree.Root().subRegions.empty());
}

TEST_F(LocationList, FreshCacheStandsInForABadReply) {
  const std::string xml = Fixture("locations-typical.xml");
  folder.Write("current_cache.dat", ScrambleLocationCache(xml));
  // 59 minutes leaves a minute of room below the limit of one hour, enough for the test to run.
  SetAge(CachePath(), 59 * 60);

  EXPECT_TRUE(Parse(R"(<result error="login"/>)", true, false));
  EXPECT_EQ(CountCountries(state.tree.Root()), 10u);
  // The inner parse of the cached text ends the log; the cache is not rewritten.
  EXPECT_EQ(Lines(), (std::vector<std::string>{kParsing, kTrying, kReading, kParsing, kEnd}));
  EXPECT_EQ(ReadFile(CachePath()), ScrambleLocationCache(xml));
  EXPECT_NE(StoredSettings().find("LocationCount=0"), std::string::npos);

  // The same list again, from the cache or the server, keeps the tree.
  const TalRegion* installed = &state.tree.Root();
  // An empty reply goes through the cache and the next one is parsed directly. Both carry the
  // installed list, so pointers into the tree stay good.
  EXPECT_TRUE(Parse("", true, true));
  EXPECT_TRUE(Parse(xml, true, true));
  EXPECT_EQ(&state.tree.Root(), installed);
}

TEST_F(LocationList, CacheAnHourOldOrMoreIsDeletedUnused) {
  const struct {
    time_t age;
    // The limit itself is already too old: 3600 seconds is discarded, and time passing during the
    // test can only add to the age.
    bool used;
  } cases[] = {{59 * 60, true}, {3600, false}, {61 * 60, false}};
  for (const auto& c : cases) {
    // A new state for each case, so countries from the first, usable cache are not counted in the
    // later ones.
    LocationState fresh;
    folder.Write("current_cache.dat", ScrambleLocationCache(Fixture("locations-typical.xml")));
    SetAge(CachePath(), c.age);
    EXPECT_EQ(ParseProxiesList(fresh, config, folder.Path(), "", true, true), c.used) << c.age;
    EXPECT_EQ(CountCountries(fresh.tree.Root()), c.used ? 10u : 0u) << c.age;
    EXPECT_EQ(wxFileExists(CachePath()), c.used) << c.age;
  }
  // Discarding is logged even when quiet, and only that.
  EXPECT_EQ(Lines(), (std::vector<std::string>{kTooOld, kTooOld}));
}

TEST_F(LocationList, DamagedCacheIsLeftOnDisk) {
  const std::string cases[] = {
      Fixture("locations-typical.xml"), // never scrambled
      ScrambleLocationCache(Fixture("locations-typical.xml").substr(0, 400)),
      ScrambleLocationCache(Fixture("locations-empty-key.xml")),
      ScrambleLocationCache("<kestrum>\xff\xfe</kestrum>"),
      "",
  };
  // The files are new, so age plays no part. Unlike an old cache, one that cannot be read stays on
  // disk byte for byte, and the tree stays empty.
  for (const std::string& bytes : cases) {
    folder.Write("current_cache.dat", bytes);
    EXPECT_FALSE(Parse("", true, true));
    EXPECT_TRUE(state.tree.Root().countries.empty() && state.tree.Root().subRegions.empty());
    EXPECT_EQ(ReadFile(CachePath()), bytes);
  }
}

TEST_F(LocationList, CurrentLocationFollowsItsKeyIntoTheNewList) {
  ASSERT_TRUE(Parse(Fixture("locations-typical.xml"), false, true));
  // The pointer leads into the first tree. It is kept to show that the current location moves to
  // another object with the same key.
  TalCountry* old = FindLocationByKey(state.tree.Root(), "no1");
  state.current = old;

  ASSERT_TRUE(Parse(R"(<kestrum><region><proxy key="x"/><proxy key="no1" location="Oslo 2"/></region></kestrum>)",
                    false, true));
  ASSERT_NE(state.current, nullptr);
  EXPECT_NE(state.current, old);
  EXPECT_EQ(state.current, FindLocationByKey(state.tree.Root(), "no1"));
  EXPECT_EQ(state.current->name, "Oslo 2");
  // Ids follow the order in the list, starting at 6001: x gets 6001 and no1, the second country,
  // gets 6002.
  EXPECT_EQ(state.current->eventId, 6002);
  // Holders of the old pointer still read the old country.
  EXPECT_EQ(old->name, "Oslo");

  ASSERT_TRUE(Parse(R"(<kestrum><proxy key="x"/></kestrum>)", false, true));
  EXPECT_EQ(state.current, nullptr);
  // Once its key is missing from a list, the current location is cleared for good; a later list
  // that has the key again does not bring it back.
  ASSERT_TRUE(Parse(Fixture("locations-typical.xml"), false, true));
  EXPECT_EQ(state.current, nullptr);
}

TEST_F(LocationList, CountriesFromId7000OnAreReportedAndLeftOut) {
  // With ids starting at 6001, 999 countries end at 6999 and fit. The thousandth would get 7000
  // and is left out, and of 1003 the last four are, so 999 remain in each case.
  const struct {
    int count;
    bool reported;
  } cases[] = {{999, false}, {1000, true}, {1003, true}};
  for (const auto& c : cases) {
    // A log of its own for each case, so a report from one count is not mistaken for a report from
    // the next.
    ScopedLog caseLog;
    LocationState fresh;
    ASSERT_TRUE(ParseProxiesList(fresh, config, folder.Path(), ListOf(c.count), false, true)) << c.count;
    const std::string text = caseLog.Text();
    EXPECT_EQ(text.find("Condition event_id < TAL_LastCountry failed") != std::string::npos, c.reported)
        << c.count << text;
    EXPECT_EQ(CountCountries(fresh.tree.Root()), 999u) << c.count;
    EXPECT_EQ(FindLocationByKey(fresh.tree.Root(), "k998")->eventId, 6999) << c.count;
    EXPECT_EQ(FindLocationByEventId(fresh.tree.Root(), 7000), nullptr) << c.count;
  }
}
