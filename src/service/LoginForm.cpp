/*
 * Loads, checks and stores the login dialog's values against a configuration object supplied by
 * the caller, without touching widgets. The password goes through the PasswordStore, and the
 * remaining fields are read and written on the configuration that store works on, so both stay
 * together. The usual path is LoadLoginForm, then ProxyFormEnabling and CheckLoginForm while the
 * dialog is open, then StoreLoginForm. Storing does not repeat the checks.
 */
#include "service/LoginForm.h"

#include <wx/defs.h>
#include <wx/intl.h>

#include "base/KXSettings.h"
#include "base/Translate.h"
#include "misc/KXMiscFunctions.h"

namespace {

wxString YesNo(bool value) {
  return value ? "Yes" : "No";
}

} // namespace

// Without SOCKS5 the host, port and credential fields keep the defaults of ProxyFormValues.
ProxyFormValues LoadProxyForm(const wxConfigBase& settings) {
  ProxyFormValues proxy;
  proxy.useProxy = ReadSetting(settings, kx::key::ProxyEnabled, "No") == "Yes";
  proxy.autoDetect = ReadSetting(settings, kx::key::ProxyAutoDetect, "No") == "Yes";
  proxy.socks5 = ReadSetting(settings, kx::key::ProxyType) == "SOCKS5";
  // The fields of another proxy type would not mean the same here.
  if (proxy.socks5) {
    proxy.host = ReadSetting(settings, kx::key::ProxyHost);
    proxy.port = ReadSetting(settings, kx::key::ProxyPort);
    proxy.authentication = ReadSetting(settings, kx::key::ProxyAuthEnabled, "No") == "Yes";
    proxy.user = ReadSetting(settings, kx::key::ProxyUser);
    proxy.password = ReadSetting(settings, kx::key::ProxyPasswd);
  }
  return proxy;
}

LoginFormValues LoadLoginForm(PasswordStore& passwords, const wxString& inMemoryPassword) {
  wxConfigBase& settings = passwords.Settings();
  LoginFormValues values;
  values.userName = GetUserName(settings);
  values.password = GetUserPassword(passwords, inMemoryPassword);
  // A missing setting counts as "Yes", the same default DoDefaultLogin uses when it decides
  // whether to forget the password.
  values.rememberPassword = ReadSetting(settings, kx::key::SavePassword, "Yes") == "Yes";
  values.proxy = LoadProxyForm(settings);
  return values;
}

ProxyFormEnables ProxyFormEnabling(const ProxyFormValues& proxy) {
  ProxyFormEnables on;
  const bool manual = IsManualProxy(proxy);
  on.autoDetect = proxy.useProxy;
  // One flag drives the four fields of a manual proxy; user and password narrow it further with
  // authentication and SOCKS5.
  on.proxyType = on.host = on.port = on.authentication = manual;
  on.user = manual && proxy.authentication;
  on.password = on.user && proxy.socks5;
  return on;
}

FormCheck CheckProxyForm(const ProxyFormValues& proxy) {
  FormCheck check;
  // For a proxy that is not manual the port is not looked at, so a leftover invalid port cannot
  // block the dialog.
  if (!IsManualProxy(proxy))
    return check;
  long port = 0;
  // The range is tested after the conversion: 1 and 65535 pass, 0 and 65536 do not, and text such
  // as "80a" already fails in ToLong.
  if (!proxy.port.ToLong(&port, 10) || port < 1 || port > 65535) {
    check.accepted = false;
    check.message = _("Please specify a valid port number.");
    check.caption = _("Invalid proxy port");
    check.style = wxOK | wxICON_ERROR;
    check.onParent = true;
  }
  return check;
}

FormCheck CheckLoginForm(const LoginFormValues& values, bool running) {
  FormCheck check;
  // While the program is not running the form is refused with an empty message, before the fields
  // are looked at.
  if (!running) {
    check.accepted = false;
    return check;
  }
  if (values.userName.empty() || values.password.empty()) {
    check.accepted = false;
    check.message = wxString(_("Please enter a valid ")) + _("Email / Username") + _(" and password.");
    check.caption = _("Login error");
    check.style = wxICON_ERROR;
    return check;
  }
  return CheckProxyForm(values.proxy);
}

void StoreProxyForm(wxConfigBase& settings, const ProxyFormValues& proxy) {
  // Written as "Yes" or "No", the exact spelling LoadProxyForm compares with.
  WriteSetting(settings, kx::key::ProxyEnabled, YesNo(proxy.useProxy));
  WriteSetting(settings, kx::key::ProxyAutoDetect, YesNo(proxy.autoDetect));
  WriteSetting(settings, kx::key::ProxyType, proxy.socks5 ? "SOCKS5" : "");
  WriteSetting(settings, kx::key::ProxyHost, proxy.host);
  WriteSetting(settings, kx::key::ProxyPort, proxy.port);
  WriteSetting(settings, kx::key::ProxyAuthEnabled, YesNo(proxy.authentication));
  WriteSetting(settings, kx::key::ProxyUser, proxy.user);
  WriteSetting(settings, kx::key::ProxyPasswd, proxy.password);
}

bool StoreLoginForm(PasswordStore& passwords, const LoginFormValues& values, bool running,
                    wxString& inMemoryPassword) {
  // Returns before the first write, so neither the settings nor the in-memory password change.
  if (!running)
    return false;
  wxConfigBase& settings = passwords.Settings();
  WriteSetting(settings, kx::key::UserName, CleanCredential(values.userName));
  if (values.rememberPassword) {
    passwords.Store(values.password);
    WriteSetting(settings, kx::key::SavePassword, "Yes");
  } else {
    // The password is handed to the caller's string instead of the store, and "No" makes
    // DoDefaultLogin call Forget on the store after its attempt.
    inMemoryPassword = values.password;
    WriteSetting(settings, kx::key::SavePassword, "No");
  }
  StoreProxyForm(settings, values.proxy);
  // Comes last so that the user name, the password choice and the proxy fields are flushed
  // together.
  FlushSettings(settings);
  return true;
}
