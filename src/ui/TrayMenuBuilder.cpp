#include "ui/TrayMenuBuilder.h"

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif
#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif
#include <wx/image.h>

#include "base/KXLog.h"
#include "misc/KXIconFunctions.h"

namespace {

// Flags and the title's image, in pixels: Windows menus draw an image in
// the room of a check mark, and over the label where it is larger.
int ImageSize() {
#ifdef __WXMSW__
  const int size = GetSystemMetrics(SM_CXMENUCHECK);
  return size > 0 ? size : 16;
#else
  return 24;
#endif
}

#ifdef __WXGTK__
// GTK menu items take no font or colour of their own: the label's markup
// gives the title and the current location their looks. Set when the menu's
// window is about to show, as the framework sets plain labels until then.
struct ItemLook {
  bool bold;
  bool blue;
};

void ApplyLook(GtkWidget* widget, const ItemLook& look) {
  GtkWidget* child = widget ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
  if (!child || !GTK_IS_LABEL(child))
    return;
  gchar* text = g_markup_escape_text(gtk_label_get_text(GTK_LABEL(child)), -1);
  wxString markup = wxString::FromUTF8(text);
  g_free(text);
  if (look.bold)
    markup = "<b>" + markup + "</b>";
  if (look.blue)
    markup = "<span foreground=\"#0000FF\">" + markup + "</span>";
  gtk_label_set_markup(GTK_LABEL(child), markup.utf8_str());
}

void OnItemMapped(GtkWidget* widget, gpointer data) {
  ApplyLook(widget, *static_cast<ItemLook*>(data));
}

void MarkItem(wxMenuItem* item, bool bold, bool blue) {
  GtkWidget* widget = item->GetMenuItem();
  if (!widget)
    return;
  auto* look = new ItemLook{bold, blue};
  g_signal_connect_data(
      widget, "map", G_CALLBACK(OnItemMapped), look,
      [](gpointer data, GClosure*) { delete static_cast<ItemLook*>(data); }, GConnectFlags(0));
  ApplyLook(widget, *look);
}

// GTK 3 leaves menu images out unless an item asks to show its image.
void ShowItemImage(wxMenuItem* item) {
  GtkWidget* widget = item->GetMenuItem();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (widget && GTK_IS_IMAGE_MENU_ITEM(widget))
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}
#else
// Windows menus show bold text and images as they are given.
void MarkItem(wxMenuItem* item, bool bold, bool blue) {
  if (bold) {
    wxFont font = wxNORMAL_FONT->Bold();
    item->SetFont(font);
  }
  if (blue)
    item->SetTextColour(wxColour(0, 0, 255));
}

void ShowItemImage(wxMenuItem*) {}
#endif

} // namespace

#ifdef __WXGTK__
// A submenu's entries until GTK first shows it. GTK shows a menu before it
// measures and places it, so the items are there in time.
struct TrayMenuBuilder::PendingSubmenu {
  TrayMenuBuilder* builder;
  wxMenu* menu;
  std::vector<TrayMenuEntry> entries;
  bool filled = false;
};

void TrayMenuBuilder::OnSubmenuShow(void*, void* data) {
  auto* pending = static_cast<PendingSubmenu*>(data);
  if (pending->filled)
    return;
  pending->filled = true;
  pending->builder->AppendEntries(pending->menu, pending->entries, Submenus::FilledWhenShown);
  pending->entries = {};
}
#endif

wxMenu* TrayMenuBuilder::Build(const TrayMenuModel& model, Submenus submenus) {
  auto* menu = new wxMenu;
  if (!model.shutdownTitle.empty()) {
    menu->SetTitle(model.shutdownTitle);
    return menu;
  }
  AppendEntries(menu, model.items, submenus);
  return menu;
}

const wxBitmap& TrayMenuBuilder::FlagBitmap(const wxString& resource) {
  auto it = m_flags.find(resource);
  if (it == m_flags.end()) {
    wxBitmap flag = LoadPngResource(resource, ImageSize());
    if (!flag.IsOk())
      flag = LoadPngResource("TALFLAG_UNKNOWN", ImageSize());
    it = m_flags.emplace(resource, flag).first;
  }
  return it->second;
}

const wxBitmap& TrayMenuBuilder::TitleImage() {
  if (!m_titleImage.IsOk()) {
    m_titleImage = LoadPngResource("TALCONNECTED", ImageSize());
    if (!m_titleImage.IsOk())
      LogMessage("Failed to set image bitmap for title image\n");
  }
  return m_titleImage;
}

wxMenuItem* TrayMenuBuilder::MakeItem(wxMenu* menu, const TrayMenuEntry& entry) {
  // GTK check items show no image: a location that is not the current one is
  // a plain item with its flag, the current one a checked item.
  const bool asCheck = entry.kind == TrayMenuEntry::Check && entry.current;
  auto* item = new wxMenuItem(menu, entry.id, entry.label, entry.id == ID_MENU_TITLE ? entry.label : wxString(),
                              asCheck ? wxITEM_CHECK : wxITEM_NORMAL);
  if (entry.kind == TrayMenuEntry::Check && !entry.current) {
    const wxBitmap& flag = FlagBitmap(entry.flagResource);
    if (flag.IsOk())
      item->SetBitmap(flag);
  }
  if (entry.id == ID_MENU_TITLE && TitleImage().IsOk())
    item->SetBitmap(TitleImage());
  return item;
}

void TrayMenuBuilder::AppendEntries(wxMenu* menu, const std::vector<TrayMenuEntry>& entries, Submenus submenus) {
  for (const TrayMenuEntry& entry : entries) {
    switch (entry.kind) {
    case TrayMenuEntry::Separator:
      menu->AppendSeparator();
      break;
    case TrayMenuEntry::Submenu: {
      auto* sub = new wxMenu;
#ifdef __WXGTK__
      if (submenus == Submenus::Filled)
        AppendEntries(sub, entry.children, submenus);
#else
      // Windows' menus are filled at once.
      AppendEntries(sub, entry.children, submenus);
#endif
      menu->AppendSubMenu(sub, entry.label);
#ifdef __WXGTK__
      if (submenus == Submenus::FilledWhenShown) {
        // The framework shows a submenu as it is appended; GTK shows it
        // again, with the signal, only when it was hidden.
        gtk_widget_hide(sub->m_menu);
        auto* pending = new PendingSubmenu{this, sub, entry.children};
        g_signal_connect_data(
            sub->m_menu, "show", G_CALLBACK(&TrayMenuBuilder::OnSubmenuShow), pending,
            [](gpointer data, GClosure*) { delete static_cast<PendingSubmenu*>(data); }, GConnectFlags(0));
      }
#endif
      break;
    }
    default: {
      wxMenuItem* item = menu->Append(MakeItem(menu, entry));
      item->Enable(entry.enabled);
      if (item->IsCheckable())
        item->Check(entry.checked);
      if (item->GetBitmap().IsOk())
        ShowItemImage(item);
      if (entry.bold || entry.current)
        MarkItem(item, true, entry.current);
      break;
    }
    }
  }
}
