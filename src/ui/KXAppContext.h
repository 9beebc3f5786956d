#pragma once

#include <wx/config.h>
#include <wx/icon.h>
#include <wx/string.h>

#include "vpn/ConnectionState.h"

class ConnectionControl;
class LocationDirectory;
class PasswordStore;
struct LocationState;

// What the windows need of the running program. The application implements
// it and hands it to the main frame, which hands it on to the tray icon and
// the dialogs it opens: no window reaches for the application object.
class KXAppContext {
public:
  virtual ~KXAppContext() = default;

  // Cleared once the close of the program began: handlers then only log.
  virtual bool IsRunning() const = 0;
  // The first step of the close: clears the running flag.
  virtual void PrepareShutdown() = 0;

  // Open dialogs, counted: the login timer waits while any is open.
  virtual void AddOpenDialog() = 0;
  virtual void RemoveOpenDialog() = 0;
  virtual int OpenDialogCount() const = 0;

  // The user's connection: its state and texts, and the operations the menu
  // and the timer run on it.
  virtual ConnectionControl& Connection() = 0;
  // The tray's image; alternates between the two images while blinking.
  virtual wxIcon GetTrayImage() = 0;

  virtual LocationState& Locations() = 0;
  // The search index of the locations and their round trips.
  virtual LocationDirectory& Directory() = 0;
  virtual wxConfigBase& Settings() = 0;
  // The password's one store (the keyring, else the settings file).
  virtual PasswordStore& Passwords() = 0;
  // The password of the last sign-in, kept when the user chose not to store it.
  virtual wxString& InMemoryPassword() = 0;
  // With its trailing separator.
  virtual wxString UserFolder() const = 0;
};

// RAII registration of an open dialog.
class OpenDialogScope {
public:
  explicit OpenDialogScope(KXAppContext& app) : m_app(app) { m_app.AddOpenDialog(); }
  ~OpenDialogScope() { m_app.RemoveOpenDialog(); }
  OpenDialogScope(const OpenDialogScope&) = delete;
  OpenDialogScope& operator=(const OpenDialogScope&) = delete;

private:
  KXAppContext& m_app;
};
