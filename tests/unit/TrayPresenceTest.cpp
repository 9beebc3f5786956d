/*
 * Checks when a window has to stand in for the tray icon, and what that window shows. Whether an
 * icon is seen depends on its kind and on the hosts present. A policy object takes such news
 * together with the user's raises and closes, answers with show, hide or nothing, and remembers
 * what came before, so the tests play events in a fixed order. The menu model is then sorted into
 * the window's lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/KXIds.h"
#include "vpn/TrayPresence.h"

namespace {

using Step = TrayWindowPolicy::Step;

TEST(TrayPresenceTest, TheIconIsSeenOnlyWhereItsKindIsHosted) {
  struct Case {
    TrayKind shown;
    bool statusNotifierHost;
    bool xembedManager;
    bool seen;
  };
  const Case cases[] = {
      {TrayKind::XEmbed, false, false, false},
      {TrayKind::XEmbed, false, true, true},
      // A host of the other kind does not show this icon.
      {TrayKind::XEmbed, true, false, false},
      {TrayKind::StatusNotifier, false, true, false},
      {TrayKind::StatusNotifier, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.shown) << c.statusNotifierHost << c.xembedManager);
    // Both values in the braces are bools, so their order matters: a swap would still compile and
    // would ask about the other kind of host.
    EXPECT_EQ(TrayIconSeen(c.shown, {c.statusNotifierHost, c.xembedManager}), c.seen);
  }
}

// The desktop is a colon-separated list, as in XDG_CURRENT_DESKTOP. Whole elements are matched
// without regard to case, so ubuntu:GNOME and gnome count. GNOME-Flashback is the exception: it
// decides the advice even with a plain GNOME after it.
TEST(TrayPresenceTest, AdviceFollowsTheDesktop) {
  const std::pair<const char*, TrayAdvice> cases[] = {
      {"GNOME", TrayAdvice::GnomeExtension},
      {"ubuntu:GNOME", TrayAdvice::GnomeExtension},
      {"GNOME-Classic:GNOME", TrayAdvice::GnomeExtension},
      {"gnome", TrayAdvice::GnomeExtension},
      {"GNOME-Flashback:GNOME", TrayAdvice::NotificationArea},
      {"KDE", TrayAdvice::NotificationArea},
      {"X-Cinnamon", TrayAdvice::NotificationArea},
      // Not GNOME because the name holds it.
      {"NotGNOMEish", TrayAdvice::NotificationArea},
      {"", TrayAdvice::NotificationArea},
  };
  for (const auto& [desktop, advice] : cases) {
    SCOPED_TRACE(desktop);
    EXPECT_EQ(TrayAdviceFor(desktop), advice);
  }
}

// One run: each step an event and what the window does.
struct PolicyRun {
  const char* what;
  // "seen", "unseen", "close", "raise"; "close!" is a close that is to say
  // how to get the window back.
  std::vector<std::pair<const char*, Step>> steps;
};

// The policy reacts to changes, not to repeated news: a second "unseen" does nothing, also after a
// close. Only a tray that came in between, or a raise, brings a closed window back. A raise shows
// the window only once the tray is known to be missing, and then answers Show even if it is
// already shown.
TEST(TrayPresenceTest, TheWindowFollowsTheHostsAndTheUser) {
  const std::vector<PolicyRun> runs = {
      {"a tray from the start: never a window", {{"seen", Step::Nothing}, {"raise", Step::Nothing}}},
      {"no tray at start, one comes, then goes",
       {{"unseen", Step::Show}, {"seen", Step::Hide}, {"unseen", Step::Show}}},
      {"the same news twice changes nothing", {{"unseen", Step::Show}, {"unseen", Step::Nothing}}},
      {"closed, it stays closed until raised",
       {{"unseen", Step::Show},
        {"close!", Step::Nothing},
        {"unseen", Step::Nothing},
        {"raise", Step::Show},
        {"raise", Step::Show}}},
      {"closed, a tray that comes and goes brings it back",
       {{"unseen", Step::Show}, {"close!", Step::Nothing}, {"seen", Step::Nothing}, {"unseen", Step::Show}}},
      {"how to get it back is said once a run",
       {{"unseen", Step::Show}, {"close!", Step::Nothing}, {"raise", Step::Show}, {"close", Step::Nothing}}},
      {"a raise before the hosts are known is the tray's", {{"raise", Step::Nothing}, {"unseen", Step::Show}}},
  };
  for (const PolicyRun& run : runs) {
    SCOPED_TRACE(run.what);
    // New for each run, because the answers depend on all the events since the policy was made.
    TrayWindowPolicy policy;
    for (size_t i = 0; i < run.steps.size(); ++i) {
      // Made a std::string so that the comparisons below look at the text and not at the pointers.
      const std::string event = run.steps[i].first;
      SCOPED_TRACE(testing::Message() << i << " " << event);
      if (event == "seen" || event == "unseen") {
        EXPECT_EQ(policy.IconSeen(event == "seen"), run.steps[i].second);
      } else if (event == "raise") {
        EXPECT_EQ(policy.Raise(), run.steps[i].second);
      } else {
        // A close answers with a bool instead of a Step: true for the first close of a run, false
        // for a later one. The Step beside a close in the table is never compared.
        EXPECT_EQ(policy.Closed(), event == "close!");
        EXPECT_FALSE(policy.Shown());
        continue;
      }
      // Nothing says no more about the window, which may be open (the same news twice) or closed
      // (news after a close), so Shown is checked only after Show or Hide.
      if (run.steps[i].second != Step::Nothing) {
        EXPECT_EQ(policy.Shown(), run.steps[i].second == Step::Show);
      }
    }
  }
}

// Taking the advice uses it up: the tray that comes and goes again afterwards does not bring it
// back. With a tray from the start there is none to take.
TEST(TrayPresenceTest, TrayAdviceOnceAndOnlyForWantOfATray) {
  TrayWindowPolicy hosted;
  hosted.IconSeen(true);
  EXPECT_FALSE(hosted.TakeTrayAdvice());

  TrayWindowPolicy bare;
  bare.IconSeen(false);
  EXPECT_TRUE(bare.TakeTrayAdvice());
  bare.IconSeen(true);
  bare.IconSeen(false);
  EXPECT_FALSE(bare.TakeTrayAdvice());
}

// Sets what the layout tests vary in every entry; the other fields keep their defaults, and a test
// changes them before it adds the entry.
TrayMenuEntry Entry(TrayMenuEntry::Kind kind, int id, const char* label) {
  TrayMenuEntry entry;
  entry.kind = kind;
  entry.id = id;
  entry.label = label;
  return entry;
}

// The title and the separator land in none of the three lists. The notice is split from its
// action: the disabled line goes to the notices, the item that lifts the block to the actions.
TEST(TrayPresenceTest, WindowLayoutSortsTheMenu) {
  TrayMenuModel model;
  TrayMenuEntry blocked = Entry(TrayMenuEntry::Normal, ID_MENU_TRAFFIC_BLOCKED, "Traffic blocked: no VPN");
  blocked.bold = true;
  blocked.enabled = false;
  model.items.push_back(blocked);
  model.items.push_back(Entry(TrayMenuEntry::Normal, ID_MENU_ALLOW_TRAFFIC, "Allow traffic without VPN"));
  TrayMenuEntry title = Entry(TrayMenuEntry::Normal, ID_MENU_TITLE, "SorvaneVPN is ready");
  title.bold = true;
  model.items.push_back(title);
  model.items.push_back(Entry(TrayMenuEntry::Separator, 0, ""));
  model.items.push_back(Entry(TrayMenuEntry::Normal, ID_MENU_DISCONNECT, "Disconnect"));
  // A recent location: its id is above the countries'.
  model.items.push_back(Entry(TrayMenuEntry::Check, 6002 + ID_MENU_RECENT_OFFSET, "Norway"));
  TrayMenuEntry locations = Entry(TrayMenuEntry::Submenu, 0, "Locations");
  TrayMenuEntry europe = Entry(TrayMenuEntry::Submenu, 0, "Europe");
  europe.children.push_back(Entry(TrayMenuEntry::Check, 6002, "Norway"));
  // push_back copies, so each submenu is filled from the inside out: Europe gets Norway before it
  // goes into Locations, and Locations is complete before it goes into the model.
  locations.children.push_back(europe);
  model.items.push_back(locations);
  model.items.push_back(Entry(TrayMenuEntry::Normal, ID_MENU_PREFERENCES, "Preferences"));
  TrayMenuEntry help = Entry(TrayMenuEntry::Submenu, 0, "Help");
  help.children.push_back(Entry(TrayMenuEntry::Normal, ID_MENU_NETWORK_TEST, "Network Test"));
  help.children.push_back(Entry(TrayMenuEntry::Normal, ID_MENU_ABOUT, "About"));
  model.items.push_back(help);
  model.items.push_back(Entry(TrayMenuEntry::Normal, ID_MENU_EXIT, "Exit"));

  // Lists the top level only, so the Norway expected among the locations is the recent item, not
  // the one below Europe.
  auto labels = [](const std::vector<TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const TrayMenuEntry& e : entries)
      out.push_back(e.label.ToStdString());
    return out;
  };
  const TrayWindowLayout layout = LayoutForWindow(model);
  EXPECT_EQ(labels(layout.notices), std::vector<std::string>({"Traffic blocked: no VPN"}));
  // Locations and Help have the same kind and id, so neither of these can tell the two submenus
  // apart.
  EXPECT_EQ(labels(layout.locations), std::vector<std::string>({"Norway", "Locations"}));
  EXPECT_EQ(labels(layout.actions),
            std::vector<std::string>({"Allow traffic without VPN", "Disconnect", "Preferences", "Help", "Exit"}));

  // Before the first list the locations' submenu is empty: still the tree's.
  TrayMenuModel empty;
  empty.items.push_back(Entry(TrayMenuEntry::Submenu, 0, "Locations"));
  EXPECT_EQ(labels(LayoutForWindow(empty).locations), std::vector<std::string>({"Locations"}));

  // A program that shuts down shows nothing to choose.
  model.shutdownTitle = "shutting down";
  // The model still holds all its items here; the shutdown title alone empties the lists.
  const TrayWindowLayout closing = LayoutForWindow(model);
  EXPECT_TRUE(closing.locations.empty() && closing.actions.empty() && closing.notices.empty());
}

} // namespace
