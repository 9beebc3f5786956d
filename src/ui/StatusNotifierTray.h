#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <wx/bitmap.h>
#include <wx/menu.h>
#include <wx/string.h>

typedef struct _AppIndicator AppIndicator;

// Watches the session bus for the StatusNotifierWatcher that hosts tray
// items (org.kde.StatusNotifierWatcher) and for a host behind it: a watcher
// without one (a desktop's service whose panel is gone) shows nothing.
// Main thread only: the news comes from the toolkit's main loop.
class StatusNotifierWatch {
public:
  // Whether a session bus is configured for this process: without one the
  // bus library would try to launch a bus of its own.
  static bool SessionBusConfigured();
  // Whether the watcher answers now and says a host is registered; asks the
  // bus and waits for its answers.
  static bool WatcherPresent();

  // changed(hosted) runs whenever the watcher appears or goes away, or its
  // hosts come or go: hosted when it answers and a host is registered.
  explicit StatusNotifierWatch(std::function<void(bool)> changed);
  ~StatusNotifierWatch();
  StatusNotifierWatch(const StatusNotifierWatch&) = delete;
  StatusNotifierWatch& operator=(const StatusNotifierWatch&) = delete;

private:
  static void OnAppeared(void* connection, const char* name, const char* owner, void* self);
  static void OnVanished(void* connection, const char* name, void* self);
  static void OnHostSignal(void* connection, const char* sender, const char* path, const char* interface,
                           const char* signal, void* parameters, void* self);
  static void OnHostAnswer(void* source, void* result, void* self);
  void AskForHost();
  void Unsubscribe();
  void Tell(bool hosted);

  std::function<void(bool)> m_changed;
  unsigned m_watchId = 0;
  // While the watcher answers: its connection, the subscriptions to its
  // hosts' news, and the question in flight (cancelled with the watch).
  void* m_bus = nullptr;
  unsigned m_hostSignals[3] = {0, 0, 0};
  void* m_asking = nullptr;
};

// The tray icon as a StatusNotifierItem (libayatana-appindicator): its image
// is a PNG file in a private icon folder, its title carries the status, its
// menu is a GTK menu the indicator exports over D-Bus and keeps set. The
// library is loaded when the first item is made: a desktop with an XEmbed
// tray never maps it (nor dbusmenu, ido and libindicator with it, about
// 0.4 MiB).
class StatusNotifierTray {
public:
  // Loads the library once; false (the reason logged) when it can't be.
  static bool Available();

  // iconFolder: an existing owner-only folder for the images; the images
  // written there go with the tray, and the folder too once it is empty.
  explicit StatusNotifierTray(const wxString& iconFolder);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // Shows the picture; writes its file the first time it is seen.
  void SetImage(const wxBitmap& image, const wxString& description);
  void SetTitle(const wxString& title);
  // Exports menu (the tray takes it) in place of the one before.
  void SetMenu(std::unique_ptr<wxMenu> menu);
  wxMenu* Menu() const { return m_menu.get(); }

private:
  AppIndicator* m_indicator = nullptr;
  wxString m_iconFolder;
  wxString m_iconName;
  std::vector<wxString> m_written;
  std::unique_ptr<wxMenu> m_menu;
};
