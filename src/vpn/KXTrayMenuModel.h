#pragma once

#include <vector>

#include <wx/string.h>

class TalCountry;
class TalRegion;

// What the tray menu holds, decided without any window: the tray icon turns
// it into a menu.
enum TrayMenuId : int {
  ID_MENU_DISCONNECT = 6000,
  ID_MENU_RECENT_OFFSET = 1001, // a recent item's id is its location's id plus this
  ID_MENU_LOCATIONS_LAST = 8001,
  // "Connect to Sorvane" asks for the login command (5002). Its item has an id
  // of its own: GTK gives the stock id 5002 ("New") a Ctrl+N shortcut.
  ID_MENU_CONNECT = 13015,
  ID_MENU_TITLE = 13007,
  ID_MENU_CONNECTION_TEST = 13010,
  ID_MENU_PREFERENCES = 13011,
  ID_MENU_ABOUT = 13012,
  ID_MENU_SUPPORT = 13013,
  ID_MENU_NETWORK_TEST = 13014,
  ID_MENU_EXIT = 13019,
};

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
  int state = 0;
  wxString locationName;
  const TalRegion* root = nullptr;
  // "MaxRecentConnections" as stored (clamped here) and "RecentConnectionsKey".
  long maxRecent = 5;
  wxString recentKeys;
  bool frameEnabled = true;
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
