#pragma once

#include <vector>

#include <wx/string.h>

#include "base/KXIds.h"
#include "vpn/ConnectionState.h"

class TalCountry;
class TalRegion;

// What the tray menu holds, decided without any window: the tray icon turns
// it into a menu.

struct TrayMenuEntry {
  enum Kind { Normal, Check, Separator, Submenu };
  Kind kind = Normal;
  int id = 0;
  wxString label;
  bool enabled = true;
  bool checked = false;
  // The location being connected or connected: bold, blue, the system's
  // check mark instead of its flag.
  bool current = false;
  // Bold text (the title line).
  bool bold = false;
  // The flag image's resource name, for location items.
  wxString flagResource;
  std::vector<TrayMenuEntry> children;
};

// Labels show "&" as typed: the menu would take a single one as a shortcut.
wxString MenuLabel(const wxString& name);

// Whether the region holds a country, in itself or below.
bool RegionHasCountries(const TalRegion& region);

// One recent location as the menu building sees it.
struct RecentMenuEntry {
  wxString key;
  bool found = false;
  TrayMenuEntry item; // the main menu's item, when found
};

// The "Locations" submenu of a region. When recent is given, each country
// whose key is the first match of a recent entry fills that entry.
std::vector<TrayMenuEntry> BuildLocationMenu(const TalRegion& region, const wxString& currentName,
                                             std::vector<RecentMenuEntry>* recent);

struct TrayMenuInputs {
  bool running = true;
  ConnectionState state = Disconnected;
  wxString locationName;
  // Connecting: the seconds until the next attempt starts (the pause after
  // an engine's unexpected end), 0 when an engine runs.
  int retryIn = 0;
  const TalRegion* root = nullptr;
  // "MaxRecentConnections" as stored (clamped here) and "RecentConnectionsKey".
  long maxRecent = 5;
  wxString recentKeys;
  bool frameEnabled = true;
  // A sign-in of the user's is in flight: said in place of the way to sign in.
  bool signingIn = false;
  // The service holds the kill switch for the user while no tunnel runs.
  bool trafficBlocked = false;
  // ... and the user may lift it (not when the computer always requires
  // the VPN).
  bool blockLiftable = true;
  // "FavoriteLocations": shown above the recent ones, in their order.
  std::vector<wxString> favoriteKeys;
  // "Find a location…" at the top of "Locations".
  bool withFinder = false;
  // "Fastest location" below it: the location of the shortest round trip
  // measured, with that time in milliseconds; null while none was measured.
  const TalCountry* fastest = nullptr;
  long fastestMs = -1;
  // Items whose features are not in this program yet stay out.
  bool withPreferences = false;
  bool withNetworkTest = false;
};

struct TrayMenuModel {
  // The single line of a program that is shutting down; empty otherwise.
  wxString shutdownTitle;
  std::vector<TrayMenuEntry> items;
  // "RecentConnectionsKey" is to be rewritten with this (locations that are
  // gone are dropped) when rewriteRecent is set.
  bool rewriteRecent = false;
  wxString recentKeys;
};

TrayMenuModel BuildTrayMenuModel(const TrayMenuInputs& in);

// The location's menu id an item's id stands for (its own, a recent item's,
// a favourite's); 0 for an id of none.
int LocationIdOfMenuItem(int menuId);
