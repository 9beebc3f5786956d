/*
 * Decides from plain values whether the client's own window stands in for the tray icon, and sorts
 * the menu's entries into that window's parts. TrayWindowPolicy hears of the icon through IconSeen
 * and of the user through Closed and Raise; it remembers both and answers with a step that the
 * caller has to carry out.
 */
#include "vpn/TrayPresence.h"

#include <wx/tokenzr.h>

#include "base/KXIds.h"

bool TrayIconSeen(TrayKind shown, const TrayHosts& hosts) {
  return shown == TrayKind::StatusNotifier ? hosts.statusNotifierHost : hosts.xembedManager;
}

TrayAdvice TrayAdviceFor(const wxString& currentDesktop) {
  // A list such as "ubuntu:GNOME". GNOME Flashback and the classic session
  // on it run a panel of their own with a notification area.
  bool gnome = false;
  wxStringTokenizer names(currentDesktop.Lower(), ":", wxTOKEN_STRTOK);
  while (names.HasMoreTokens()) {
    const wxString name = names.GetNextToken().Trim().Trim(false);
    // A plain "gnome" only sets the flag, so a flashback name later in the list still wins:
    // "GNOME:GNOME-Flashback" gives NotificationArea, "ubuntu:GNOME" gives GnomeExtension.
    if (name == "gnome-flashback")
      return TrayAdvice::NotificationArea;
    if (name == "gnome" || name == "gnome-classic")
      gnome = true;
  }
  return gnome ? TrayAdvice::GnomeExtension : TrayAdvice::NotificationArea;
}

TrayWindowPolicy::Step TrayWindowPolicy::IconSeen(bool seen) {
  // Worked out before the fields are overwritten. The first call never counts as the same, so an
  // icon missing at the start shows the window.
  const bool same = m_known && seen == m_seen;
  m_known = true;
  m_seen = seen;
  if (seen) {
    m_closed = false;
    if (!m_shown)
      return Step::Nothing;
    m_shown = false;
    return Step::Hide;
  }
  // After the user closed the window, a repeated false does nothing; m_closed is cleared by a true
  // or by Raise.
  if (m_shown || (same && m_closed))
    return Step::Nothing;
  m_closed = false;
  m_shown = true;
  m_shownForWantOfTray = true;
  return Step::Show;
}

bool TrayWindowPolicy::Closed() {
  m_shown = false;
  m_closed = true;
  if (m_saidHowBack)
    return false;
  m_saidHowBack = true;
  return true;
}

// Gives Show even when the window is up already, so that it can come forward. Before the first
// IconSeen it does nothing.
TrayWindowPolicy::Step TrayWindowPolicy::Raise() {
  if (!m_known || m_seen)
    return Step::Nothing;
  m_closed = false;
  m_shown = true;
  return Step::Show;
}

bool TrayWindowPolicy::TakeTrayAdvice() {
  if (m_advised || !m_shownForWantOfTray)
    return false;
  m_advised = true;
  return true;
}

bool IsLocationEntry(const TrayMenuEntry& entry) {
  return entry.kind != TrayMenuEntry::Submenu && entry.kind != TrayMenuEntry::Separator && entry.id > TAL_CountryBase &&
         entry.id <= ID_MENU_LOCATIONS_LAST;
}

namespace {

// Looks into nested submenus too, since a country may sit several regions deep.
bool HoldsLocations(const TrayMenuEntry& submenu) {
  for (const TrayMenuEntry& child : submenu.children)
    if (IsLocationEntry(child) || (child.kind == TrayMenuEntry::Submenu && HoldsLocations(child)))
      return true;
  return false;
}

} // namespace

TrayWindowLayout LayoutForWindow(const TrayMenuModel& model) {
  TrayWindowLayout layout;
  if (!model.shutdownTitle.empty())
    return layout;
  for (const TrayMenuEntry& entry : model.items) {
    switch (entry.kind) {
    case TrayMenuEntry::Separator:
      break;
    case TrayMenuEntry::Submenu:
      // The locations' submenu is empty before the first list arrives.
      if (entry.children.empty() || HoldsLocations(entry))
        layout.locations.push_back(entry);
      else
        layout.actions.push_back(entry);
      break;
    default:
      // The title says what the status line says.
      if (entry.id == ID_MENU_TITLE)
        break;
      // Locations are taken out first. Of the rest, only an entry both bold and disabled is a
      // notice; a disabled one that is not bold stays an action.
      if (IsLocationEntry(entry))
        layout.locations.push_back(entry);
      else if (entry.bold && !entry.enabled)
        layout.notices.push_back(entry);
      else
        layout.actions.push_back(entry);
    }
  }
  return layout;
}
