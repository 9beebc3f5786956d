/*
 * Checks how the tray's state becomes a menu, and how the engine's short answer about a held block
 * is parsed. A small location document is parsed into a tree, a test sets some fields of the
 * inputs, BuildTrayMenuModel turns them into plain entries, and the test compares labels, ids and
 * flags without any real menu. The inputs point into the tree and keep their values from one step
 * to the next within a test, so the order of the assignments matters.
 */
#include <gtest/gtest.h>

#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "vpn/ConnectionState.h"
#include "vpn/HeldBlock.h"
#include "vpn/TrayMenuModel.h"

namespace {

// Ids: Bosnia 6001, Norway 6002 (unavailable), Japan 6003.
const char* kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<kestrum key="0" name="Sorvane">
  <region key="100" name="Europe &amp; Near East">
    <proxy key="104" flag="BA" location="Bosnia &amp; Herzegovina" host="198.18.1.4" port="1194" available="1"/>
    <region key="150" name="Nordics">
      <proxy key="152" flag="NO" location="Norway" host="198.18.1.52" port="1194" available="0"/>
    </region>
    <region key="160" name="Empty"><region key="161" name="Empty below"/></region>
  </region>
  <region key="300" name="Asia">
    <proxy key="301" flag="ZZ" location="Japan" host="198.18.3.1" port="1194" available="1"/>
  </region>
</kestrum>)";

// GoogleTest builds a new fixture for each test, so what one test changes in the inputs never
// reaches another.
class TrayMenuModelTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Locations are numbered from this base in document order, nested regions included. The tests
    // use the resulting ids as plain numbers, so a location inserted in the middle of kList moves
    // the ids after it.
    int counter = TAL_CountryBase;
    tree.Replace(ParseLocationDocument(kList, counter));
    // The inputs hold only the address of the root, so the tree must live as long as models are
    // built from them.
    in.root = &tree.Root();
    in.state = Disconnected;
    in.locationName = "Default";
  }
  // Flattens one level of a menu into text, so that a single comparison covers the entries, their
  // order and the separators. Children are not followed; a submenu needs a call of its own.
  static std::vector<wxString> Labels(const std::vector<TrayMenuEntry>& items) {
    std::vector<wxString> labels;
    for (const auto& item : items)
      labels.push_back(item.kind == TrayMenuEntry::Separator ? wxString("---") : item.label);
    return labels;
  }
  // Searches depth first and returns the first match, or nullptr. The pointer leads into the given
  // vector, so the model must outlive it; a model built inside the call's argument would be gone
  // by the next statement.
  static const TrayMenuEntry* Find(const std::vector<TrayMenuEntry>& items, int id) {
    for (const auto& item : items) {
      // A submenu or separator is never the match, whatever its id, but its children are still
      // searched.
      if (item.id == id && item.kind != TrayMenuEntry::Submenu && item.kind != TrayMenuEntry::Separator)
        return &item;
      if (const TrayMenuEntry* found = Find(item.children, id))
        return found;
    }
    return nullptr;
  }

  TalLocationTree tree;
  TrayMenuInputs in;
};

// Compares the whole top level for each state. Connection test appears only while connected,
// ShuttingDown reads the same as Connecting, and without a login there are no locations.
TEST_F(TrayMenuModelTest, TopLevelByState) {
  const struct {
    ConnectionState state;
    std::vector<wxString> labels;
  } cases[] = {
      {Disconnected, {"SorvaneVPN is ready", "---", "Locations", "---", "Help", "Exit"}},
      {Connected,
       {"SorvaneVPN is connected via Japan", "---", "Disconnect", "Connection test", "---", "Locations", "---", "Help",
        "Exit"}},
      {Connecting,
       {"SorvaneVPN is connecting to Japan", "---", "Disconnect", "---", "Locations", "---", "Help", "Exit"}},
      {ShuttingDown,
       {"SorvaneVPN is connecting to Japan", "---", "Disconnect", "---", "Locations", "---", "Help", "Exit"}},
      {WaitingForLogin, {"Connect to Sorvane", "---", "Help", "Exit"}},
  };
  for (const auto& c : cases) {
    in.state = c.state;
    in.locationName = "Japan";
    in.recentKeys = "";
    const TrayMenuModel model = BuildTrayMenuModel(in);
    EXPECT_EQ(Labels(model.items), c.labels) << c.state;
    EXPECT_EQ(model.items[0].bold, IsLoggedIn(c.state));
  }

  in.withPreferences = in.withNetworkTest = true;
  in.state = WaitingForLogin;
  TrayMenuModel model = BuildTrayMenuModel(in);
  EXPECT_FALSE(Find(model.items, ID_MENU_PREFERENCES)->enabled) << "no preferences while logged out";
  // Counted from the end, because Exit is last and Help stands just before it, however many items
  // come first.
  const TrayMenuEntry& help = model.items[model.items.size() - 2];
  EXPECT_EQ(Labels(help.children),
            (std::vector<wxString>{"Network Test", "---", "Feedback / Support", "About SorvaneVPN"}));

  // A sign-in in flight says so where the way to sign in was; Exit stays.
  in.signingIn = true;
  model = BuildTrayMenuModel(in);
  EXPECT_EQ(model.items[0].label, wxString::FromUTF8("Signing in…"));
  EXPECT_FALSE(model.items[0].enabled);
  EXPECT_TRUE(model.items.back().enabled);
  // signingIn is still set here: once connected, it must not replace the title.
  in.state = Connected;
  EXPECT_EQ(BuildTrayMenuModel(in).items[0].label, "SorvaneVPN is connected via Japan") << "a refresh stays quiet";
  in.state = WaitingForLogin;
  in.signingIn = false;

  in.frameEnabled = false;
  EXPECT_FALSE(BuildTrayMenuModel(in).items.back().enabled) << "Exit once shutdown began";
  // Not running overrides the rest: the model carries a title and no items, so code that reads the
  // first item has to check for an empty list.
  in.running = false;
  model = BuildTrayMenuModel(in);
  EXPECT_EQ(model.shutdownTitle, "The application is shutting down. Please wait...");
  EXPECT_TRUE(model.items.empty());
}

// A kill switch held without a tunnel: said first, with the way out, while
// no tunnel is wanted; a connection in progress is its own answer.
TEST_F(TrayMenuModelTest, HeldBlockComesFirstWithItsWayOut) {
  // Stays set for all the rows below, so the Connecting row shows that a wanted tunnel removes the
  // block's lines altogether.
  in.trafficBlocked = true;
  const struct {
    ConnectionState state;
    std::vector<wxString> labels;
  } cases[] = {
      {WaitingForLogin,
       {"Traffic blocked: no VPN", "Allow traffic without VPN", "---", "Connect to Sorvane", "---", "Help", "Exit"}},
      {Disconnected,
       {"Traffic blocked: no VPN", "Allow traffic without VPN", "---", "SorvaneVPN is ready", "---", "Locations", "---",
        "Help", "Exit"}},
      {Connecting,
       {"SorvaneVPN is connecting to Japan", "---", "Disconnect", "---", "Locations", "---", "Help", "Exit"}},
  };
  for (const auto& c : cases) {
    in.state = c.state;
    in.locationName = "Japan";
    const TrayMenuModel model = BuildTrayMenuModel(in);
    EXPECT_EQ(Labels(model.items), c.labels) << c.state;
  }
  in.state = Disconnected;
  const TrayMenuModel model = BuildTrayMenuModel(in);
  // The notice is a statement and can't be chosen, hence disabled though bold; the item after it
  // is the one that acts.
  EXPECT_FALSE(model.items[0].enabled);
  EXPECT_TRUE(model.items[0].bold);
  EXPECT_EQ(model.items[1].id, ID_MENU_ALLOW_TRAFFIC);
  EXPECT_TRUE(model.items[1].enabled);
}

// The computer always requires the VPN: said, but no way out that would not
// work (an administrator changes it in the preferences).
TEST_F(TrayMenuModelTest, AlwaysRequiredBlockHasNoLiftItem) {
  in.trafficBlocked = true;
  // Only the lift item goes; the notice and its separator stay.
  in.blockLiftable = false;
  in.state = Disconnected;
  EXPECT_EQ(Labels(BuildTrayMenuModel(in).items),
            (std::vector<wxString>{"Traffic blocked: no VPN", "---", "SorvaneVPN is ready", "---", "Locations", "---",
                                   "Help", "Exit"}));
}

// An answer counts only if the whole text is one known word, with or without a newline after it.
// Other case, extra words or a first line that says something else give Unknown, so "refused"
// followed by "blocking" is not taken for a held block.
TEST(HeldBlock, TheEnginesAnswer) {
  EXPECT_EQ(ParseHeldBlockAnswer("always-on\n"), HeldBlock::AlwaysOn);
  EXPECT_EQ(ParseHeldBlockAnswer("blocking\n"), HeldBlock::Blocking);
  EXPECT_EQ(ParseHeldBlockAnswer("open\n"), HeldBlock::Open);
  EXPECT_EQ(ParseHeldBlockAnswer("open"), HeldBlock::Open);
  for (const char* other : {"", "\n", "Blocking\n", "blocking now\n", "refused\nblocking\n"})
    EXPECT_EQ(ParseHeldBlockAnswer(other), HeldBlock::Unknown) << other;
}

TEST_F(TrayMenuModelTest, LocationsSubmenu) {
  in.state = Connected;
  in.locationName = "Bosnia & Herzegovina";
  const TrayMenuModel model = BuildTrayMenuModel(in);
  // Index 5 holds while connected and without recent locations: title, separator, Disconnect,
  // Connection test and separator take 0 to 4.
  const std::vector<TrayMenuEntry>& locations = model.items[5].children;
  // The ampersand is doubled because wxWidgets reads a single one in a menu label as the mark of a
  // shortcut letter. An ASSERT, since the next check indexes into the list.
  ASSERT_EQ(Labels(locations), (std::vector<wxString>{"Europe && Near East", "Asia"}))
      << "regions without countries are left out";
  // Nested regions come before a region's own locations, though the document has Bosnia first.
  // Empty is gone because no level below it holds a location.
  EXPECT_EQ(Labels(locations[0].children), (std::vector<wxString>{"Nordics", "Bosnia && Herzegovina"}));

  const TrayMenuEntry* bosnia = Find(locations, 6001);
  // The current location is found by its plain name with one ampersand, not by the doubled label.
  EXPECT_TRUE(bosnia->current && bosnia->checked && bosnia->enabled);
  EXPECT_EQ(bosnia->flagResource, "TALFLAG_BA");
  const TrayMenuEntry* norway = Find(locations, 6002);
  EXPECT_FALSE(norway->enabled);
  EXPECT_FALSE(norway->checked || norway->current);
  EXPECT_EQ(Find(locations, 6003)->flagResource, "TALFLAG_UNKNOWN") << "a code without an image";
}

TEST_F(TrayMenuModelTest, RecentLocations) {
  in.state = Connected;
  in.locationName = "Bosnia & Herzegovina";
  in.recentKeys = "152|999||104|301";
  TrayMenuModel model = BuildTrayMenuModel(in);
  // Norway and Bosnia: 999 names no location and is dropped from the stored list.
  ASSERT_EQ(Labels(model.items),
            (std::vector<wxString>{"SorvaneVPN is connected via Bosnia & Herzegovina", "---", "Disconnect",
                                   "Connection test", "---", "Norway", "Bosnia && Herzegovina", "Japan", "---",
                                   "Locations", "---", "Help", "Exit"}));
  // Dropping 999 and the empty field changes the stored list, which is what this flag reports; the
  // order of the remaining keys is kept.
  EXPECT_TRUE(model.rewriteRecent);
  EXPECT_EQ(model.recentKeys, "152|104|301");
  // A recent item's id is its location's id plus 1001, so Norway gets 7003 here and keeps 6002 in
  // the Locations submenu.
  EXPECT_EQ(model.items[5].id, 6002 + 1001);
  EXPECT_FALSE(model.items[5].enabled) << "an unavailable location's recent item is disabled too";
  EXPECT_EQ(model.items[6].id, 6001 + 1001);
  EXPECT_TRUE(model.items[6].checked && model.items[6].current);

  const struct {
    long max;
    size_t shown;
    bool rewrite;
  } limits[] = {{0, 0, false}, {1, 1, true}, {-5, 1, true}, {2, 1, true}, {30, 3, true}};
  // The limit cuts the stored keys before unknown ones are dropped: 2 takes 152 and 999, so only
  // Norway shows. A negative limit counts as 1, while 0 shows nothing and asks for no rewrite.
  for (const auto& l : limits) {
    in.maxRecent = l.max;
    model = BuildTrayMenuModel(in);
    size_t shown = 0;
    // Recent items are told apart by id, as theirs lie above the countries' own range. Each
    // comparison adds 0 or 1.
    for (const auto& item : model.items)
      shown += item.id > TAL_LastCountry && item.id <= ID_MENU_LOCATIONS_LAST;
    EXPECT_EQ(shown, l.shown) << l.max;
    EXPECT_EQ(model.rewriteRecent, l.rewrite) << l.max;
  }

  // The list not loaded yet: every stored key is dropped.
  TalRegion empty;
  in.root = &empty;
  // Above zero, since a limit of 0 would ask for no rewrite, as the table shows.
  in.maxRecent = 5;
  model = BuildTrayMenuModel(in);
  EXPECT_TRUE(model.rewriteRecent);
  EXPECT_EQ(model.recentKeys, "");
}

TEST_F(TrayMenuModelTest, FavouritesStandAboveTheRecentOnes) {
  in.state = Connected;
  in.locationName = "Bosnia & Herzegovina";
  in.recentKeys = "104|301";
  // Favourites keep the order given here, and the key that names no location is skipped. Japan is
  // a favourite and a recent location, so it appears once in each section.
  in.favoriteKeys = {"301", "gone", "152"};
  TrayMenuModel model = BuildTrayMenuModel(in);
  ASSERT_EQ(Labels(model.items),
            (std::vector<wxString>{"SorvaneVPN is connected via Bosnia & Herzegovina", "---", "Disconnect",
                                   "Connection test", "---", "Japan", "Norway", "---", "Bosnia && Herzegovina", "Japan",
                                   "---", "Locations", "---", "Help", "Exit"}));
  // The favourites' own offset keeps this id apart from that of the recent Japan further down,
  // though both lead to 6003.
  EXPECT_EQ(model.items[5].id, 6003 + ID_MENU_FAVORITE_OFFSET);
  EXPECT_FALSE(model.items[6].enabled) << "an unavailable favourite is disabled";
  EXPECT_EQ(model.recentKeys, "104|301") << "the recent list is not touched by the favourites";

  // The list not loaded yet: no favourite shows, and none is lost (the model
  // never rewrites them).
  TalRegion empty;
  in.root = &empty;
  model = BuildTrayMenuModel(in);
  // With neither favourites nor recent locations left, Locations moves up to the index where the
  // first favourite stood.
  EXPECT_EQ(Labels(model.items)[5], "Locations");

  // Each item's id leads back to its location.
  const struct {
    int menuId, location;
  } ids[] = {{6001, 6001},
             {6999, 6999},
             {6001 + ID_MENU_RECENT_OFFSET, 6001},
             {6999 + ID_MENU_RECENT_OFFSET, 6999},
             {6001 + ID_MENU_FAVORITE_OFFSET, 6001},
             {6999 + ID_MENU_FAVORITE_OFFSET, 6999},
             {ID_MENU_DISCONNECT, 0},
             {TAL_LastCountry, 0},
             {ID_MENU_FIND_LOCATION, 0}};
  // The mapping works on the number alone: 6999 is not in the tree and still comes back. Commands
  // give 0, and so does TAL_LastCountry itself, so that bound is not a location.
  for (const auto& c : ids)
    EXPECT_EQ(LocationIdOfMenuItem(c.menuId), c.location) << c.menuId;
}

TEST_F(TrayMenuModelTest, FinderAndFastestOpenTheLocations) {
  in.withFinder = true;
  TrayMenuModel model = BuildTrayMenuModel(in);
  // Disconnected, the submenu is at index 2, after the title and a separator.
  std::vector<TrayMenuEntry> locations = model.items[2].children;
  ASSERT_EQ(Labels(locations),
            (std::vector<wxString>{wxString::FromUTF8("Find a location…"), "Fastest location (not measured yet)", "---",
                                   "Europe && Near East", "Asia"}));
  EXPECT_FALSE(locations[1].enabled);

  // Points into the fixture's tree, as the root does.
  in.fastest = FindLocationByKey(tree.Root(), "104");
  in.fastestMs = 23;
  // Copied out, because the temporary model ends with this statement.
  locations = BuildTrayMenuModel(in).items[2].children;
  EXPECT_EQ(locations[1].label, "Fastest location: Bosnia && Herzegovina (23 ms)");
  EXPECT_EQ(locations[1].id, ID_MENU_FASTEST);
  EXPECT_TRUE(locations[1].enabled);
}

} // namespace
