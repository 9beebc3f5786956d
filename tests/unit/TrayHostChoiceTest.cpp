/*
 * Checks how the tray chooses between XEmbed and StatusNotifierItem while the watcher comes and
 * goes, and two helpers for what the tray shows. Each run in the table gets its own
 * TrayHostChoice, which is built from the forced value and the session bus, started with the
 * watcher's state and then told of the changes. The other tests cover the image name made from a
 * picture's bytes and the comparison that tells whether two menus look alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn/TrayHostChoice.h"

namespace {

// A run of the program: the watcher at start, then its comings and goings.
struct HostRun {
  const char* what;
  // Empty or unknown text leaves the choice to the watcher.
  const char* forced;
  bool sessionBus;
  bool watcherAtStart;
  TrayKind atStart;
  // False when the kind is forced or there is no session bus; in those runs later news of a
  // watcher changes nothing.
  bool watches;
  // Each step: the watcher present after it, whether the tray changes, the kind then.
  struct Step {
    bool present;
    // What WatcherChanged returns: true just when the kind differs from the one before the step.
    bool changes;
    TrayKind kind;
  };
  std::vector<Step> steps;
};

constexpr TrayKind X = TrayKind::XEmbed;
constexpr TrayKind S = TrayKind::StatusNotifier;

TEST(TrayHostChoiceTest, FollowsTheWatcherUnlessForced) {
  const std::vector<HostRun> runs = {
      {"watcher at start, then gone, then back", "", true, true, S, true,
       {{false, true, X}, {true, true, S}}},
      {"no watcher at start, a panel starts later", "", true, false, X, true, {{true, true, S}}},
      // A watcher that restarts announces its name again: nothing to do.
      {"the same news twice", "", true, true, S, true, {{true, false, S}, {false, true, X}, {false, false, X}}},
      {"no session bus: no watcher can answer", "", false, true, X, false, {{true, false, X}}},
      {"forced XEmbed", "xembed", true, true, X, false, {{false, false, X}, {true, false, X}}},
      {"forced StatusNotifierItem without a watcher", "StatusNotifier", true, false, S, false,
       {{false, false, S}}},
      {"an unknown value lets the watcher decide", "gtk", true, true, S, true, {{false, true, X}}},
  };
  for (const HostRun& run : runs) {
    SCOPED_TRACE(run.what);
    TrayHostChoice choice(run.forced, run.sessionBus);
    // Asked before Start, so the answer has to follow from the constructor's arguments alone.
    EXPECT_EQ(choice.WatchesWatcher(), run.watches);
    EXPECT_EQ(choice.Start(run.watcherAtStart), run.atStart);
    for (size_t i = 0; i < run.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(choice.WatcherChanged(run.steps[i].present), run.steps[i].changes);
      EXPECT_EQ(choice.Current(), run.steps[i].kind);
    }
  }
}

TEST(TrayHostChoiceTest, ImageNamesFollowTheContent) {
  // 8 bytes of PNG signature and 10 of text. The second string differs in its last byte, so a name
  // made from the length or the beginning would be the same for both.
  const std::string a("\x89PNG\r\n\x1a\n-connected", 18);
  const std::string b("\x89PNG\r\n\x1a\n-connectee", 18);
  EXPECT_EQ(TrayImageName(a), TrayImageName(std::string(a)));
  EXPECT_NE(TrayImageName(a), TrayImageName(b));
  // A name an icon theme lookup takes: no separator, no dot, no space.
  const wxString name = TrayImageName(a);
  EXPECT_TRUE(name.StartsWith("sorvanevpn-tray-"));
  EXPECT_EQ(name.find_first_of("/. "), wxString::npos) << name;
}

// Everything else keeps its default. The changes below count on that: "disabled" makes a
// difference because an entry starts enabled.
TrayMenuEntry Item(int id, const wxString& label) {
  TrayMenuEntry entry;
  entry.id = id;
  entry.label = label;
  return entry;
}

TEST(TrayHostChoiceTest, MenusCompareByWhatTheyShow) {
  // The changes reach into this menu by index: 0 is the title, 1 the submenu with Norway as its
  // child 0, 2 is Exit.
  TrayMenuModel base;
  base.items.push_back(Item(ID_MENU_TITLE, "SorvaneVPN"));
  TrayMenuEntry locations = Item(0, "Locations");
  locations.kind = TrayMenuEntry::Submenu;
  TrayMenuEntry norway = Item(6002, "Norway");
  norway.kind = TrayMenuEntry::Check;
  norway.flagResource = "TALFLAG_NO";
  // Norway goes in before locations is copied into base.items; added afterwards, it would be
  // missing from the menu.
  locations.children.push_back(norway);
  base.items.push_back(locations);
  base.items.push_back(Item(ID_MENU_EXIT, "Exit"));

  struct Change {
    const char* what;
    void (*apply)(TrayMenuModel&);
    bool same;
  };
  const Change changes[] = {
      {"nothing", [](TrayMenuModel&) {}, true},
      // Only the settings' bookkeeping: the menu looks the same.
      {"recent keys to rewrite", [](TrayMenuModel& m) { m.rewriteRecent = true; m.recentKeys = "x"; }, true},
      {"a label", [](TrayMenuModel& m) { m.items[0].label = "SorvaneVPN 2"; }, false},
      {"disabled", [](TrayMenuModel& m) { m.items[2].enabled = false; }, false},
      {"a location deep down now current", [](TrayMenuModel& m) { m.items[1].children[0].current = true; }, false},
      {"a location checked", [](TrayMenuModel& m) { m.items[1].children[0].checked = true; }, false},
      {"another flag", [](TrayMenuModel& m) { m.items[1].children[0].flagResource = "TALFLAG_SE"; }, false},
      {"a location more", [](TrayMenuModel& m) { m.items[1].children.push_back(Item(6003, "Japan")); }, false},
      {"an id", [](TrayMenuModel& m) { m.items[2].id = ID_MENU_ABOUT; }, false},
      {"shutting down", [](TrayMenuModel& m) { m.shutdownTitle = "Shutting down"; }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // A new copy for each change, so that they don't add up.
    TrayMenuModel other = base;
    change.apply(other);
    EXPECT_EQ(TrayMenuShowsSame(base, other), change.same);
    // Compared both ways round: with one child against two, a walk along the shorter list would
    // find no difference.
    EXPECT_EQ(TrayMenuShowsSame(other, base), change.same);
  }
}

} // namespace
