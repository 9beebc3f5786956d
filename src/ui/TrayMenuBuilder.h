#pragma once

#include <map>
#include <vector>

#include <wx/bitmap.h>
#include <wx/menu.h>
#include <wx/string.h>

#include "vpn/TrayMenuModel.h"

// Turns the tray menu's model into a GTK (or Windows) menu. Kept for the life of the tray
// icon: the flags are scaled once, and every later menu reuses them. Main
// thread only.
class TrayMenuBuilder {
public:
  enum class Submenus {
    // Every submenu is complete when Build returns: for a menu exported as
    // it is (the StatusNotifierItem's).
    Filled,
    // A submenu gets its items when GTK is about to show it the first time:
    // a menu of a thousand locations costs the regions the user opens.
    FilledWhenShown,
  };

  // A new menu (the caller owns it): the model's items, or only the title
  // line of a program that is shutting down. The builder must outlive it.
  wxMenu* Build(const TrayMenuModel& model, Submenus submenus = Submenus::Filled);

  // Flags made so far, for those who watch the cost of a first menu.
  size_t CachedFlagCount() const { return m_flags.size(); }

private:
#ifdef __WXGTK__
  struct PendingSubmenu;
  static void OnSubmenuShow(void* widget, void* data);
#endif

  void AppendEntries(wxMenu* menu, const std::vector<TrayMenuEntry>& entries, Submenus submenus);
  wxMenuItem* MakeItem(wxMenu* menu, const TrayMenuEntry& entry);
  const wxBitmap& FlagBitmap(const wxString& resource);
  const wxBitmap& TitleImage();

  wxBitmap m_titleImage;
  // Flags at menu size, made once per image.
  std::map<wxString, wxBitmap> m_flags;
};
