#pragma once

#include <wx/config.h>
#include <wx/string.h>

#include "base/PasswordStore.h"

// What the login dialog shows and stores, without the dialog: the values of
// its fields, which of them are usable, the check made on OK and the write to
// the settings. The proxy part is shared with the preferences' network page.

struct ProxyFormValues {
  bool useProxy = false;
  bool autoDetect = false;
  // The radio box's first (and only) choice, "SOCKS 5", is selected.
  bool socks5 = false;
  wxString host;
  wxString port;
  bool authentication = false;
  wxString user;
  wxString password;
};

struct LoginFormValues {
  wxString userName;
  wxString password;
  bool rememberPassword = true;
  ProxyFormValues proxy;
};

// Which proxy controls take input.
struct ProxyFormEnables {
  bool autoDetect = false;
  bool proxyType = false;
  bool host = false;
  bool port = false;
  bool authentication = false;
  bool user = false;
  bool password = false;
};

// "Manual": a proxy is used and not detected automatically.
inline bool IsManualProxy(const ProxyFormValues& proxy) {
  return proxy.useProxy && !proxy.autoDetect;
}

ProxyFormValues LoadProxyForm(const wxConfigBase& settings);
// inMemoryPassword is shown when the password is not remembered.
LoginFormValues LoadLoginForm(PasswordStore& passwords, const wxString& inMemoryPassword);

ProxyFormEnables ProxyFormEnabling(const ProxyFormValues& proxy);

// The outcome of OK: accepted, or the message box to show.
struct FormCheck {
  bool accepted = true;
  wxString message;
  wxString caption;
  long style = 0;
  // The box belongs to the dialog's parent rather than to the dialog.
  bool onParent = false;
};

// A manual proxy needs a port from 1 to 65535; empty message when it is fine.
FormCheck CheckProxyForm(const ProxyFormValues& proxy);
FormCheck CheckLoginForm(const LoginFormValues& values, bool running);

void StoreProxyForm(wxConfigBase& settings, const ProxyFormValues& proxy);
// Writes the settings and flushes them; the password that is not remembered
// becomes inMemoryPassword. False, writing nothing, when the program is no
// longer running.
bool StoreLoginForm(PasswordStore& passwords, const LoginFormValues& values, bool running,
                    wxString& inMemoryPassword);
