#pragma once

#include <vector>

#include <wx/string.h>

#include "vpn/TrayHostChoice.h"
#include "vpn/TrayMenuModel.h"

// Whether anyone on the desktop shows the tray icon, and the client's own
// window in its place when nobody does. Decided without any window: the tray
// icon hears the desktop (the StatusNotifierWatcher's hosts, the owner of the
// XEmbed tray manager's selection) and does what it is told.

// What the desktop offers the icon, as last heard.
struct TrayHosts {
  // A StatusNotifierWatcher answers and says a host shows its items.
  bool statusNotifierHost = false;
  // Someone owns the XEmbed tray manager's selection of the screen
  // ("_NET_SYSTEM_TRAY_S<n>").
  bool xembedManager = false;
};

// Whether the icon of the kind shown is seen on the desktop.
bool TrayIconSeen(TrayKind shown, const TrayHosts& hosts);

// How long news of the hosts settles before the window follows it: a panel
// that restarts, or an icon that moves from one kind to the other, comes
// back within this.
inline constexpr int kTrayPresenceSettleMs = 1500;

// How the user gets a tray on this desktop, from XDG_CURRENT_DESKTOP.
enum class TrayAdvice {
  // GNOME Shell shows none of its own: the AppIndicator extension adds it.
  GnomeExtension,
  // Elsewhere the desktop's panel has a notification area to add.
  NotificationArea,
};
TrayAdvice TrayAdviceFor(const wxString& currentDesktop);

// The client's own window while no icon is seen.
class TrayWindowPolicy {
public:
  enum class Step { Nothing, Show, Hide };

  // The icon is seen or not, as settled (the first call tells the state at
  // start).
  Step IconSeen(bool seen);
  // The user closed the window. True the first time of the run: say how to
  // get it back.
  bool Closed();
  // A second start of the client or "show": the window comes forward when no
  // icon is seen; Nothing leaves it to the tray icon.
  Step Raise();
  // True once in a run, when the window first shows for want of a tray: say
  // how to get one.
  bool TakeTrayAdvice();

  bool Shown() const { return m_shown; }

private:
  bool m_known = false;
  bool m_seen = false;
  bool m_shown = false;
  // Closed by the user since the icon was last seen: the same news again
  // does not bring it back.
  bool m_closed = false;
  bool m_saidHowBack = false;
  bool m_advised = false;
  bool m_shownForWantOfTray = false;
};

// The tray menu's model as the window shows it: the same entries, sorted by
// where they go.
struct TrayWindowLayout {
  // Bold lines that are no command (the traffic block's notice).
  std::vector<TrayMenuEntry> notices;
  // The recent locations and the locations' submenu, in the menu's order:
  // the window's tree.
  std::vector<TrayMenuEntry> locations;
  // Commands (buttons) and the other submenus (Help, a button that opens
  // them), in the menu's order.
  std::vector<TrayMenuEntry> actions;
};
TrayWindowLayout LayoutForWindow(const TrayMenuModel& model);

// Whether the entry picks a location (a country or a recent one).
bool IsLocationEntry(const TrayMenuEntry& entry);
