#pragma once

// Every command, control and timer id of the program, in one place: ids are
// matched across windows (the tray posts what the frame handles), so two
// meanings for one number would be a silent fault.

// Commands and timers of the application and its hidden frame.
enum KXCommandId : int {
  ID_LOGIN_COMMAND = 5002, // wxID_NEW: open the login dialog and log in
  ID_GUI_TIMER = 5126,
  ID_LOGIN_TIMER = 5129,
};

// Controls of the dialogs.
enum KXControlId : int {
  ID_PROXY_AUTH = 5051,
  ID_PROXY_AUTODETECT = 5052,
  ID_PREFS_RESTORE = 5053,
  ID_PREFS_TRAFFIC_SLIDER = 5054,
  ID_PREFS_LOGOUT = 5055,
  ID_SSO_BUTTON = 5056,
  ID_LOGIN_SSO = 5057,
  ID_PROXY_USE = 5058,
  ID_SSO_EMAIL = 5059,
};

// The preferences dialog's result after "Log Out".
inline constexpr int kPreferencesLoggedOut = 666;

// Menu ids of countries: the builder's counter starts at TAL_CountryBase for
// every list and each country takes the next value, so the first one is
// 6001. TAL_CountryBase itself is the tray's "Disconnect" item; ids must stay
// below TAL_LastCountry because the tray gives the ids above it to the
// recent-location items.
enum TalEventId : int {
  TAL_CountryBase = 6000,
  TAL_LastCountry = 7000,
};

// The tray menu's items.
enum TrayMenuId : int {
  ID_MENU_DISCONNECT = TAL_CountryBase,
  ID_MENU_RECENT_OFFSET = 1001, // a recent item's id is its location's id plus this
  ID_MENU_LOCATIONS_LAST = 8001,
  ID_MENU_FAVORITE_OFFSET = 2002, // a favourite's item: its location's id plus this
  ID_MENU_FAVORITES_LAST = 9001,
  // "Connect to Sorvane" asks for the login command (5002). Its item has an id
  // of its own: GTK gives the stock id 5002 ("New") a Ctrl+N shortcut.
  ID_MENU_CONNECT = 13015,
  ID_MENU_TITLE = 13007,
  ID_MENU_CONNECTION_TEST = 13010,
  ID_MENU_PREFERENCES = 13011,
  ID_MENU_ABOUT = 13012,
  ID_MENU_SUPPORT = 13013,
  ID_MENU_NETWORK_TEST = 13014,
  ID_MENU_TRAFFIC_BLOCKED = 13016,
  ID_MENU_ALLOW_TRAFFIC = 13017,
  ID_MENU_EXIT = 13019,
  ID_MENU_FIND_LOCATION = 13020,
  ID_MENU_FASTEST = 13021,
};
