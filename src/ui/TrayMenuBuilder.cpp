#include "ui/TrayMenuBuilder.h"

#include <gtk/gtk.h>
#include <wx/image.h>

#include "base/KXLog.h"
#include "misc/KXIconFunctions.h"

namespace {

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

} // namespace

wxMenu* TrayMenuBuilder::Build(const TrayMenuModel& model) {
  auto* menu = new wxMenu;
  if (!model.shutdownTitle.empty()) {
    menu->SetTitle(model.shutdownTitle);
    return menu;
  }
  AppendEntries(menu, model.items);
  return menu;
}

const wxBitmap& TrayMenuBuilder::FlagBitmap(const wxString& resource) {
  auto it = m_flags.find(resource);
  if (it == m_flags.end()) {
    wxBitmap flag = LoadPngResource(resource);
    if (!flag.IsOk())
      flag = LoadPngResource("TALFLAG_UNKNOWN");
    if (flag.IsOk())
      flag = wxBitmap(flag.ConvertToImage().Rescale(24, 24, wxIMAGE_QUALITY_HIGH));
    it = m_flags.emplace(resource, flag).first;
  }
  return it->second;
}

const wxBitmap& TrayMenuBuilder::TitleImage() {
  if (!m_titleImage.IsOk()) {
    wxBitmap icon = LoadPngResource("TALCONNECTED");
    if (icon.IsOk())
      m_titleImage = wxBitmap(icon.ConvertToImage().Rescale(24, 24, wxIMAGE_QUALITY_HIGH));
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

void TrayMenuBuilder::AppendEntries(wxMenu* menu, const std::vector<TrayMenuEntry>& entries) {
  for (const TrayMenuEntry& entry : entries) {
    switch (entry.kind) {
    case TrayMenuEntry::Separator:
      menu->AppendSeparator();
      break;
    case TrayMenuEntry::Submenu: {
      auto* sub = new wxMenu;
      AppendEntries(sub, entry.children);
      menu->AppendSubMenu(sub, entry.label);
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
