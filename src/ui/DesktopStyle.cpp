#include "ui/DesktopStyle.h"

#include <gtk/gtk.h>

#include <string>

// The style's images (StyleResources.c, made by glib-compile-resources).
extern "C" void sorvane_style_register_resource(void);

namespace {

constexpr const char* kOwnImages = "/org/sorvane/vpn/style/";
// GTK's theme's own assets; in every GTK 3.24.
constexpr const char* kAdwaitaAssets = "/org/gtk/libgtk/theme/Adwaita/assets/";

std::string Recoloured(const std::string& path) {
  return "-gtk-recolor(url(\"resource://" + path + "\"))";
}

// A symbolic PNG of a resource as the element's icon, in its text colour.
std::string Rule(const std::string& selectors, const std::string& path) {
  return selectors + " { -gtk-icon-source: " + Recoloured(path) + "; }\n";
}

// The same for an element whose icon box is as wide as the menu (the scroll
// arrows): GTK stretches an image to the icon's box, so the image is drawn
// as a centred background instead.
std::string CentredRule(const std::string& selectors, const std::string& path) {
  return selectors + " { -gtk-icon-source: none; background-image: " + Recoloured(path) +
         "; background-repeat: no-repeat; background-position: center; background-size: 16px 16px; }\n";
}

// The selectors of the menus' arrows, as GTK's theme writes them.
std::string MenuArrows(const char* arrow) {
  std::string out;
  for (const char* menu : {"menu", ".menu", ".context-menu"}) {
    if (!out.empty())
      out += ", ";
    out += std::string(menu) + " " + arrow;
  }
  return out;
}

bool BuiltInTheme() {
  // GTK_THEME wins over the setting.
  const char* forced = g_getenv("GTK_THEME");
  if (forced && *forced)
    return std::string(forced).rfind("Adwaita", 0) == 0;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
  const bool adwaita = name && (std::string(name) == "Adwaita" || std::string(name) == "Adwaita-dark");
  g_free(name);
  return adwaita;
}

std::string StyleSheet() {
  const std::string own = kOwnImages;
  std::string css = Rule(MenuArrows("menuitem arrow:dir(ltr)"), own + "pan-end.symbolic.png") +
                    Rule(MenuArrows("menuitem arrow:dir(rtl)"), own + "pan-start.symbolic.png") +
                    CentredRule(MenuArrows("> arrow.top"), own + "pan-up.symbolic.png") +
                    CentredRule(MenuArrows("> arrow.bottom"), own + "pan-down.symbolic.png");
  if (BuiltInTheme()) {
    const std::string assets = kAdwaitaAssets;
    css += Rule("check:checked", assets + "check-symbolic.symbolic.png") +
           Rule("radio:checked", assets + "bullet-symbolic.symbolic.png") +
           Rule("check:indeterminate, radio:indeterminate", assets + "dash-symbolic.symbolic.png");
  }
  return css;
}

} // namespace

void InstallDesktopStyle() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen)
    return;
  sorvane_style_register_resource();
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  if (gtk_css_provider_load_from_data(provider, StyleSheet().c_str(), -1, &error)) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } else {
    g_error_free(error);
  }
  g_object_unref(provider);
}
