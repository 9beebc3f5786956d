#pragma once

#include <wx/config.h>
#include <wx/string.h>

#include "base/PasswordStore.h"

struct LocationState;

enum LoginResult : int {
  LoginOk = 0,
  LoginRefused = 1,  // no stored credentials, or the server answered with an error text
  LoginNoReply = 2,  // the request failed, or the reply was empty
  LoginUnusable = 3, // shutting down, the list is invalid or the configuration archive is unusable
};

// What the sign-in needs from the program around it. The application's
// frame provides the real one; tests provide their own.
class LoginHost {
public:
  virtual ~LoginHost() = default;
  virtual bool IsRunning() const = 0;
  // A message box that is always logged and shown only when show is set.
  virtual int ShowMessage(const wxString& text, bool show, const wxString& caption, long style) = 0;
  // User input is blocked while a sign-in runs.
  virtual void DisableWindows(bool disable) = 0;
  virtual void SetIdleState(bool loggedIn) = 0;
  virtual wxString& InMemoryPassword() = 0;
  virtual LocationState& Locations() = 0;
  virtual wxString UserFolder() const = 0;
  // The settings of the run: credentials, proxy, the location counter.
  virtual wxConfigBase& Settings() = 0;
  // The password's store, on those settings.
  virtual PasswordStore& Passwords() = 0;
};

// Signs in with the stored credentials: fetches and installs the location
// list (with one direct retry when a proxy was in use), then fetches and
// unpacks the VPN configuration archive.
//  background: a refresh while signed in (cached list first unless
//              skipCache, an existing archive is kept, no boxes, no idle
//              state update);
//  silent:     no message boxes.
LoginResult DoDefaultLogin(LoginHost& host, bool background, bool skipCache, bool silent);
