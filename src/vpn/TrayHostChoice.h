#pragma once

#include <string>

#include <wx/string.h>

#include "vpn/TrayMenuModel.h"

// Which kind of tray icon the client shows. Today's desktops (KDE Plasma,
// GNOME with the AppIndicator extension, XFCE and Cinnamon panels, every
// Wayland session) host StatusNotifierItems through a watcher on the session
// bus; older panels only embed an X window (XEmbed). Decided without any
// window: the tray icon asks and does what it is told.
enum class TrayKind { XEmbed, StatusNotifier };

// The bus name of the watcher that hosts StatusNotifierItems.
inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

class TrayHostChoice {
public:
  // forced: SORVANEVPN_TRAY as set ("xembed", "statusnotifier"; anything
  // else, or empty, lets the watcher decide). sessionBus: whether a session
  // bus can be reached at all.
  TrayHostChoice(const wxString& forced, bool sessionBus);

  // Whether the watcher is to be watched for at all.
  bool WatchesWatcher() const { return m_forced.empty() && m_sessionBus; }
  // The kind at start, given whether the watcher answered.
  TrayKind Start(bool watcherPresent);
  // The watcher appeared (present) or went away. True when the shown kind
  // changes: the caller then takes the old icon down and shows Current().
  bool WatcherChanged(bool present);
  TrayKind Current() const { return m_current; }

private:
  TrayKind Decide(bool watcherPresent) const;

  wxString m_forced;
  bool m_sessionBus;
  TrayKind m_current = TrayKind::XEmbed;
};

// The name a tray image's file gets in the icon folder: the same picture
// gets the same name, a changed one another (hosts cache images by name).
// pngBytes is the file's content.
wxString TrayImageName(const std::string& pngBytes);

// Whether two menus show the same: labels, ids, states, marks and flags, at
// every level. The StatusNotifierItem's menu stays exported, so it is made
// again only when this changes.
bool TrayMenuShowsSame(const TrayMenuModel& a, const TrayMenuModel& b);
