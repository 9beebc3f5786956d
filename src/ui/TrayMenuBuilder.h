#pragma once

#include <map>
#include <vector>

#include <wx/bitmap.h>
#include <wx/menu.h>
#include <wx/string.h>

#include "vpn/TrayMenuModel.h"

// Turns the tray menu's model into a GTK menu. Kept for the life of the tray
// icon: the flags are scaled once, and every later menu reuses them. Main
// thread only.
class TrayMenuBuilder {
public:
  // A new menu (the caller owns it): the model's items, or only the title
  // line of a program that is shutting down.
  wxMenu* Build(const TrayMenuModel& model);

  // Flags made so far, for those who watch the cost of a first menu.
  size_t CachedFlagCount() const { return m_flags.size(); }

private:
  void AppendEntries(wxMenu* menu, const std::vector<TrayMenuEntry>& entries);
  wxMenuItem* MakeItem(wxMenu* menu, const TrayMenuEntry& entry);
  const wxBitmap& FlagBitmap(const wxString& resource);
  const wxBitmap& TitleImage();

  wxBitmap m_titleImage;
  // Flags at menu size, made once per image.
  std::map<wxString, wxBitmap> m_flags;
};
