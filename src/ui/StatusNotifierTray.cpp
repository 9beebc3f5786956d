/*
 * Finds out whether a StatusNotifierItem would be seen, and shows the tray icon as one.
 * StatusNotifierWatch follows the watcher's name on the session bus; when it appears, the watch
 * subscribes to host signals, asks whether a host is registered and reports the answer through its
 * callback. WatcherPresent puts the same question once, blocking. StatusNotifierTray works through
 * a table of library functions loaded at run time, which Available must have confirmed before one
 * is built. It hands its images over as files in its icon folder and owns the exported menu.
 */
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

// Looks only at the environment and the file system, without connecting.
bool StatusNotifierWatch::SessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return true;
  // The bus of a systemd user session, where the variable is not passed on.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // With XDG_RUNTIME_DIR set to /run/user/1000, this looks for /run/user/1000/bus.
  return runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";

// The watcher's answer to whether a host is registered. A watcher that does
// not know the property is taken at its word that it hosts.
bool HostedFromReply(GVariant* reply, GError* error) {
  // Only errors that mean "no such property" count as hosted; a timeout or a lost connection
  // counts as not hosted. Reply and error remain the caller's to free.
  if (!reply) {
    const bool unknown = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
                                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS));
    return unknown;
  }
  // Unpacking "(v)" gives a new reference to the inner value, which has to be released below. A
  // value that isn't a boolean counts as no host.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool hosted = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value)
    g_variant_unref(value);
  return hosted;
}

// Returns a floating reference that the D-Bus call takes over, so each call needs a fresh one.
GVariant* HostQuestion() {
  return g_variant_new("(ss)", kStatusNotifierWatcher, kHostProperty);
}

} // namespace

// Blocks the caller for up to 2 seconds per question. The bus is first asked whether the name has
// an owner, so the property is never requested from a name known to be unowned, which the bus
// might otherwise try to activate.
bool StatusNotifierWatch::WatcherPresent() {
  // With no bus configured, GIO might try to launch one.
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
    // GVariant writes a gboolean, which is the size of an int; a bool would be too small to
    // receive it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  } else {
    LogMessage("TRAY: the session bus did not answer: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  if (present) {
    reply = g_dbus_connection_call_sync(bus, kStatusNotifierWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                                        "Get", HostQuestion(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                        nullptr, &error);
    // Replaces the first answer: a watcher without a host would leave the icon unseen.
    present = HostedFromReply(reply, error);
    if (reply)
      g_variant_unref(reply);
    g_clear_error(&error);
    if (!present)
      LogMessage("TRAY: the StatusNotifierWatcher has no host\n");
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

// The signals, the pending question and the name watch all carry this pointer, so each is ended
// before the object goes.
StatusNotifierWatch::~StatusNotifierWatch() {
  Unsubscribe();
  if (m_watchId)
    g_bus_unwatch_name(m_watchId);
}

// Can be called repeatedly: pointers are nulled and ids zeroed once released. The connection goes
// last, since removing the signals needs it.
void StatusNotifierWatch::Unsubscribe() {
  if (m_asking) {
    // Its answer comes cancelled and touches nothing of this watch.
    g_cancellable_cancel(G_CANCELLABLE(m_asking));
    g_object_unref(m_asking);
    m_asking = nullptr;
  }
  if (!m_bus)
    return;
  auto* bus = static_cast<GDBusConnection*>(m_bus);
  for (unsigned& id : m_hostSignals) {
    if (id)
      g_dbus_connection_signal_unsubscribe(bus, id);
    id = 0;
  }
  g_object_unref(bus);
  m_bus = nullptr;
}

// Passes on repeated news unfiltered, so the callback must cope with hearing the same state twice.
// In this code it is each caller's last use of the watch.
void StatusNotifierWatch::Tell(bool hosted) {
  m_changed(hosted);
}

// Starts afresh for each owner of the name, as the old subscriptions were tied to the previous
// one.
void StatusNotifierWatch::OnAppeared(void* connection, const char*, const char* owner, void* self) {
  auto* watch = static_cast<StatusNotifierWatch*>(self);
  watch->Unsubscribe();
  auto* bus = G_DBUS_CONNECTION(connection);
  watch->m_bus = g_object_ref(bus);
  // A host that registers or leaves is announced by the watcher's signals
  // (and by some as a change of the property).
  auto callback = reinterpret_cast<GDBusSignalCallback>(&StatusNotifierWatch::OnHostSignal);
  // The sender is the owner's unique bus name, so the same signal from another program is ignored.
  watch->m_hostSignals[0] = g_dbus_connection_signal_subscribe(
      bus, owner, kStatusNotifierWatcher, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, callback, self, nullptr);
  watch->m_hostSignals[1] = g_dbus_connection_signal_subscribe(
      bus, owner, kStatusNotifierWatcher, "StatusNotifierHostUnregistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, callback, self, nullptr);
  // The interface name filters on the signal's first argument: changes to other interfaces'
  // properties don't arrive.
  watch->m_hostSignals[2] =
      g_dbus_connection_signal_subscribe(bus, owner, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                         kWatcherPath, kStatusNotifierWatcher, G_DBUS_SIGNAL_FLAGS_NONE, callback,
                                         self, nullptr);
  // Asked after subscribing, so a host that registers in between is still noticed through its
  // signal.
  watch->AskForHost();
}

void StatusNotifierWatch::OnVanished(void*, const char*, void* self) {
  auto* watch = static_cast<StatusNotifierWatch*>(self);
  watch->Unsubscribe();
  watch->Tell(false);
}

void StatusNotifierWatch::OnHostSignal(void*, const char*, const char*, const char*, const char* signal, void*,
                                       void* self) {
  auto* watch = static_cast<StatusNotifierWatch*>(self);
  // One registered host is enough, so this signal needs no further question.
  if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
    watch->Tell(true);
    return;
  }
  // One host left, or the property changed: others may remain.
  watch->AskForHost();
}

// Only the newest question counts. If two signals arrive quickly, the first question is cancelled,
// and OnHostAnswer drops its reply.
void StatusNotifierWatch::AskForHost() {
  if (!m_bus)
    return;
  if (m_asking) {
    g_cancellable_cancel(G_CANCELLABLE(m_asking));
    g_object_unref(m_asking);
  }
  m_asking = g_cancellable_new();
  g_dbus_connection_call(static_cast<GDBusConnection*>(m_bus), kStatusNotifierWatcher, kWatcherPath,
                         "org.freedesktop.DBus.Properties", "Get", HostQuestion(), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, G_CANCELLABLE(m_asking),
                         reinterpret_cast<GAsyncReadyCallback>(&StatusNotifierWatch::OnHostAnswer), this);
}

// A cancelled call is recognised before self is touched, because the watch may be destroyed by
// then, or m_asking may already belong to a newer question.
void StatusNotifierWatch::OnHostAnswer(void* source, void* result, void* self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), G_ASYNC_RESULT(result), &error);
  if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_clear_error(&error);
    return;
  }
  auto* watch = static_cast<StatusNotifierWatch*>(self);
  const bool hosted = HostedFromReply(reply, error);
  if (reply)
    g_variant_unref(reply);
  g_clear_error(&error);
  // The question is over; clearing this keeps Unsubscribe from cancelling a finished call.
  if (watch->m_asking) {
    g_object_unref(watch->m_asking);
    watch->m_asking = nullptr;
  }
  if (!hosted)
    LogMessage("TRAY: the StatusNotifierWatcher has no host\n");
  watch->Tell(hosted);
}

namespace {

// The library's calls the tray makes (its header gives the types only).
struct IndicatorLibrary {
  // dlsym returns untyped addresses, so these signatures must match the library's own exactly.
  GType (*getType)();
  AppIndicator* (*newWithPath)(const gchar*, const gchar*, AppIndicatorCategory, const gchar*);
  void (*setStatus)(AppIndicator*, AppIndicatorStatus);
  void (*setTitle)(AppIndicator*, const gchar*);
  void (*setIconFull)(AppIndicator*, const gchar*, const gchar*);
  void (*setMenu)(AppIndicator*, GtkMenu*);
};

// The pointer type is deduced from the table's field; a missing symbol leaves null there and
// returns false.
template <typename Function>
bool Find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Loaded at the first call and kept (a library that registered its types
// can't go again); null when it can't be loaded.
const IndicatorLibrary* Indicator() {
  // The lambda runs once and its result is kept, failure included: after a failed load, later
  // calls return null without trying or logging again.
  static const IndicatorLibrary* loaded = [] () -> const IndicatorLibrary* {
    constexpr const char* kName = "libayatana-appindicator3.so.1";
    // RTLD_NOW resolves the library's symbols at once, so one that can't be resolved fails here
    // and not in a later call.
    void* library = dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* error = dlerror();
      LogMessage("TRAY: %s can't be loaded: %s\n", kName, error ? error : "unknown error");
      return nullptr;
    }
    // Static, because its address is used long after the lambda has returned.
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
    // Changes the class, not one indicator, so it has to precede the first one created. The class
    // reference taken above is kept, so the change lasts.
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
  // Dereferenced unchecked: the library must have loaded, which Available tells.
  const IndicatorLibrary& calls = *Indicator();
  m_indicator = calls.newWithPath("sorvanevpn", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconFolder.utf8_str());
  calls.setStatus(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
  calls.setTitle(m_indicator, KX_PRODUCT_NAME);
}

StatusNotifierTray::~StatusNotifierTray() {
  // Unexported before the menu goes.
  Indicator()->setStatus(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(m_indicator);
  // The indicator has given up its reference by now, so the menu can be destroyed.
  m_menu.reset();
  wxLogNull quiet;
  for (const wxString& path : m_written)
    wxRemoveFile(path);
  // Removes only an empty folder, so the written images go first; if anything else is in there,
  // the folder stays.
  wxRmdir(m_iconFolder);
}

// Gives the indicator a PNG file named after its own bytes. Going from image A to B and back to A
// writes two files, and the third call finds A's again. On failure it returns early, and the
// previous image and name stay in use.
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
  // An unchanged image skips the file work, but the description is still passed on below.
  if (name != m_iconName) {
    const wxString path = m_iconFolder + "/" + name + ".png";
    if (!wxFileExists(path)) {
      // Written aside and renamed: a host never reads half a picture.
      const wxString part = path + ".part";
      wxLogNull quiet;
      wxFile file;
      // The steps run in order and stop at the first failure. The file is readable and writable by
      // its owner only, and reaches its final name once it is completely written and closed.
      if (!file.Create(part, true, wxS_IRUSR | wxS_IWUSR) || !file.Write(bytes.data(), bytes.size()) ||
          !file.Close() || !wxRenameFile(part, path, true)) {
        LogMessage("TRAY: the tray image could not be written\n");
        wxRemoveFile(part);
        return;
      }
      // Remembered so that the destructor deletes only files this object wrote.
      m_written.push_back(path);
    }
    m_iconName = name;
  }
  Indicator()->setIconFull(m_indicator, m_iconName.utf8_str(), description.utf8_str());
}

void StatusNotifierTray::SetTitle(const wxString& title) {
  Indicator()->setTitle(m_indicator, title.utf8_str());
}

// Takes ownership of the menu, which must not be null, as its GTK widget is read at once.
void StatusNotifierTray::SetMenu(std::unique_ptr<wxMenu> menu) {
  // The indicator holds its own reference to the new menu and lets the old
  // one go before the old one is destroyed.
  Indicator()->setMenu(m_indicator, GTK_MENU(menu->m_menu));
  // This assignment destroys the previous menu, so it has to follow setMenu.
  m_menu = std::move(menu);
}
