/*
 * Chooses the tray icon's kind from the forced setting, the session bus and the watcher's
 * presence. Start stores the first choice; WatcherChanged decides again by the same rules and
 * reports only a real change of kind. The two free functions serve the same end of redoing no more
 * than needed: one names an image by its content, the other compares menus.
 */
#include "vpn/TrayHostChoice.h"

#include <cstdint>

TrayHostChoice::TrayHostChoice(const wxString& forced, bool sessionBus) : m_sessionBus(sessionBus) {
  const wxString kind = forced.Lower();
  if (kind == "xembed" || kind == "statusnotifier")
    m_forced = kind;
}

TrayKind TrayHostChoice::Decide(bool watcherPresent) const {
  if (m_forced == "xembed")
    return TrayKind::XEmbed;
  // Forced on, it is shown whether or not a watcher answers now: one that
  // comes later finds it registered.
  if (m_forced == "statusnotifier")
    return TrayKind::StatusNotifier;
  return m_sessionBus && watcherPresent ? TrayKind::StatusNotifier : TrayKind::XEmbed;
}

TrayKind TrayHostChoice::Start(bool watcherPresent) {
  m_current = Decide(watcherPresent);
  return m_current;
}

bool TrayHostChoice::WatcherChanged(bool present) {
  // With a forced kind Decide ignores its argument, so after Start this reports no change.
  const TrayKind next = Decide(present);
  if (next == m_current)
    return false;
  m_current = next;
  return true;
}

wxString TrayImageName(const std::string& pngBytes) {
  // FNV-1a, 64 bits: a name, not a secret.
  std::uint64_t hash = 14695981039346656037ULL;
  // The unsigned type matters: a signed byte from 0x80 up would be sign-extended and flip the
  // upper bits of the hash as well.
  for (unsigned char c : pngBytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return wxString::Format("sorvanevpn-tray-%016llx", static_cast<unsigned long long>(hash));
}

namespace {

bool SameEntries(const std::vector<TrayMenuEntry>& a, const std::vector<TrayMenuEntry>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const TrayMenuEntry& x = a[i];
    const TrayMenuEntry& y = b[i];
    if (x.kind != y.kind || x.id != y.id || x.label != y.label || x.enabled != y.enabled || x.checked != y.checked ||
        x.current != y.current || x.bold != y.bold || x.flagResource != y.flagResource ||
        !SameEntries(x.children, y.children))
      return false;
  }
  return true;
}

} // namespace

bool TrayMenuShowsSame(const TrayMenuModel& a, const TrayMenuModel& b) {
  // rewriteRecent and recentKeys are left out because they concern the stored setting, not what
  // the menu shows.
  return a.shutdownTitle == b.shutdownTitle && SameEntries(a.items, b.items);
}
