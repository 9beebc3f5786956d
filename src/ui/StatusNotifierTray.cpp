#include "ui/StatusNotifierTray.h"

#include <cstdlib>
#include <dlfcn.h>
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "base/KXLog.h"
#include "base/KXVersion.h"
#include "vpn/TrayHostChoice.h"

bool StatusNotifierWatch::SessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return true;
  // The bus of a systemd user session, where the variable is not passed on.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

bool StatusNotifierWatch::WatcherPresent() {
  if (!SessionBusConfigured())
    return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    LogMessage("TRAY: no session bus: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kStatusNotifierWatcher), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  } else {
    LogMessage("TRAY: the session bus did not answer: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return present;
}

StatusNotifierWatch::StatusNotifierWatch(std::function<void(bool)> changed) : m_changed(std::move(changed)) {
  // The first news (appeared or vanished) comes from the main loop soon
  // after, and tells what was known at start: it changes nothing then.
  m_watchId = g_bus_watch_name(G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                               reinterpret_cast<GBusNameAppearedCallback>(&StatusNotifierWatch::OnAppeared),
                               reinterpret_cast<GBusNameVanishedCallback>(&StatusNotifierWatch::OnVanished), this,
                               nullptr);
}

StatusNotifierWatch::~StatusNotifierWatch() {
  if (m_watchId)
    g_bus_unwatch_name(m_watchId);
}

void StatusNotifierWatch::OnAppeared(void*, const char*, const char*, void* self) {
  auto* watch = static_cast<StatusNotifierWatch*>(self);
  watch->m_present = true;
  watch->m_changed(true);
}

void StatusNotifierWatch::OnVanished(void*, const char*, void* self) {
  auto* watch = static_cast<StatusNotifierWatch*>(self);
  watch->m_present = false;
  watch->m_changed(false);
}

namespace {

// The library's calls the tray makes (its header gives the types only).
struct IndicatorLibrary {
  GType (*getType)();
  AppIndicator* (*newWithPath)(const gchar*, const gchar*, AppIndicatorCategory, const gchar*);
  void (*setStatus)(AppIndicator*, AppIndicatorStatus);
  void (*setTitle)(AppIndicator*, const gchar*);
  void (*setIconFull)(AppIndicator*, const gchar*, const gchar*);
  void (*setMenu)(AppIndicator*, GtkMenu*);
};

template <typename Function>
bool Find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Loaded at the first call and kept (a library that registered its types
// can't go again); null when it can't be loaded.
const IndicatorLibrary* Indicator() {
  static const IndicatorLibrary* loaded = [] () -> const IndicatorLibrary* {
    constexpr const char* kName = "libayatana-appindicator3.so.1";
    void* library = dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* error = dlerror();
      LogMessage("TRAY: %s can't be loaded: %s\n", kName, error ? error : "unknown error");
      return nullptr;
    }
    static IndicatorLibrary calls;
    if (!Find(library, "app_indicator_get_type", calls.getType) ||
        !Find(library, "app_indicator_new_with_path", calls.newWithPath) ||
        !Find(library, "app_indicator_set_status", calls.setStatus) ||
        !Find(library, "app_indicator_set_title", calls.setTitle) ||
        !Find(library, "app_indicator_set_icon_full", calls.setIconFull) ||
        !Find(library, "app_indicator_set_menu", calls.setMenu)) {
      LogMessage("TRAY: %s lacks a call the tray needs\n", kName);
      return nullptr;
    }
    // The library shows a GtkStatusIcon of its own when no watcher answers.
    // The client shows its own XEmbed icon then, so the library's must
    // never come.
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(calls.getType()));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
    return &calls;
  }();
  return loaded;
}

} // namespace

bool StatusNotifierTray::Available() {
  return Indicator() != nullptr;
}

StatusNotifierTray::StatusNotifierTray(const wxString& iconFolder) : m_iconFolder(iconFolder) {
  const IndicatorLibrary& calls = *Indicator();
  m_indicator = calls.newWithPath("sorvanevpn", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconFolder.utf8_str());
  calls.setStatus(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
  calls.setTitle(m_indicator, KX_PRODUCT_NAME);
}

StatusNotifierTray::~StatusNotifierTray() {
  // Unexported before the menu goes.
  Indicator()->setStatus(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(m_indicator);
  m_menu.reset();
  wxLogNull quiet;
  for (const wxString& path : m_written)
    wxRemoveFile(path);
  wxRmdir(m_iconFolder);
}

void StatusNotifierTray::SetImage(const wxBitmap& image, const wxString& description) {
  if (!image.IsOk())
    return;
  wxMemoryOutputStream out;
  if (!image.ConvertToImage().SaveFile(out, wxBITMAP_TYPE_PNG)) {
    LogMessage("TRAY: the tray image could not be made a PNG\n");
    return;
  }
  std::string bytes(out.GetLength(), '\0');
  out.CopyTo(bytes.data(), bytes.size());
  const wxString name = TrayImageName(bytes);
  if (name != m_iconName) {
    const wxString path = m_iconFolder + "/" + name + ".png";
    if (!wxFileExists(path)) {
      // Written aside and renamed: a host never reads half a picture.
      const wxString part = path + ".part";
      wxLogNull quiet;
      wxFile file;
      if (!file.Create(part, true, wxS_IRUSR | wxS_IWUSR) || !file.Write(bytes.data(), bytes.size()) ||
          !file.Close() || !wxRenameFile(part, path, true)) {
        LogMessage("TRAY: the tray image could not be written\n");
        wxRemoveFile(part);
        return;
      }
      m_written.push_back(path);
    }
    m_iconName = name;
  }
  Indicator()->setIconFull(m_indicator, m_iconName.utf8_str(), description.utf8_str());
}

void StatusNotifierTray::SetTitle(const wxString& title) {
  Indicator()->setTitle(m_indicator, title.utf8_str());
}

void StatusNotifierTray::SetMenu(std::unique_ptr<wxMenu> menu) {
  // The indicator holds its own reference to the new menu and lets the old
  // one go before the old one is destroyed.
  Indicator()->setMenu(m_indicator, GTK_MENU(menu->m_menu));
  m_menu = std::move(menu);
}
