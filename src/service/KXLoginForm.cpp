/*
 * Moves the login dialog's values between the settings and plain structs, and decides which proxy
 * fields are enabled and whether the input is acceptable. The functions touch no widgets:
 * LoadLoginForm fills the values, ProxyFormEnabling and CheckLoginForm judge them, and
 * StoreLoginForm writes them back. StoreLoginForm does not validate, so a caller has to run
 * CheckLoginForm first.
 */
#include "service/KXLoginForm.h"

#include <wx/defs.h>
#include <wx/intl.h>

#include "app/KXSettings.h"
#include "misc/KXMiscFunctions.h"

namespace {

wxString YesNo(bool value) {
  return value ? "Yes" : "No";
}

} // namespace

// Flags count as set only on an exact "Yes"; a missing one reads as "No".
ProxyFormValues LoadProxyForm() {
  ProxyFormValues proxy;
  proxy.useProxy = ReadSetting(kxkey::ProxyEnabled, "No") == "Yes";
  proxy.autoDetect = ReadSetting(kxkey::ProxyAutoDetect, "No") == "Yes";
  proxy.socks5 = ReadSetting(kxkey::ProxyType) == "SOCKS5";
  // The fields of another proxy type would not mean the same here.
  if (proxy.socks5) {
    proxy.host = ReadSetting(kxkey::ProxyHost);
    proxy.port = ReadSetting(kxkey::ProxyPort);
    proxy.authentication = ReadSetting(kxkey::ProxyAuthEnabled, "No") == "Yes";
    proxy.user = ReadSetting(kxkey::ProxyUser);
    proxy.password = ReadSetting(kxkey::ProxyPasswd);
  }
  return proxy;
}

LoginFormValues LoadLoginForm(const wxString& inMemoryPassword) {
  LoginFormValues values;
  values.userName = GetUserName();
  values.password = GetUserPassword(inMemoryPassword);
  values.rememberPassword = ReadSetting(kxkey::SavePassword, "Yes") == "Yes";
  values.proxy = LoadProxyForm();
  return values;
}

ProxyFormEnables ProxyFormEnabling(const ProxyFormValues& proxy) {
  ProxyFormEnables on;
  const bool manual = IsManualProxy(proxy);
  on.autoDetect = proxy.useProxy;
  // The user field also needs authentication to be ticked, and the password field needs SOCKS5 on
  // top of that, so each condition builds on the one before.
  on.proxyType = on.host = on.port = on.authentication = manual;
  on.user = manual && proxy.authentication;
  on.password = on.user && proxy.socks5;
  return on;
}

FormCheck CheckProxyForm(const ProxyFormValues& proxy) {
  FormCheck check;
  if (!IsManualProxy(proxy))
    return check;
  long port = 0;
  // ToLong fails unless the whole text is a number, so "8080" passes while "", "80a", "0" and
  // "70000" are refused.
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
  // Refused without a message, since there is nothing for the user to correct.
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
  // Credentials are checked before the proxy, so one problem is reported at a time.
  return CheckProxyForm(values.proxy);
}

void StoreProxyForm(const ProxyFormValues& proxy) {
  WriteSetting(kxkey::ProxyEnabled, YesNo(proxy.useProxy));
  WriteSetting(kxkey::ProxyAutoDetect, YesNo(proxy.autoDetect));
  WriteSetting(kxkey::ProxyType, proxy.socks5 ? "SOCKS5" : "");
  WriteSetting(kxkey::ProxyHost, proxy.host);
  WriteSetting(kxkey::ProxyPort, proxy.port);
  WriteSetting(kxkey::ProxyAuthEnabled, YesNo(proxy.authentication));
  WriteSetting(kxkey::ProxyUser, proxy.user);
  WriteSetting(kxkey::ProxyPasswd, proxy.password);
}

bool StoreLoginForm(const LoginFormValues& values, bool running, wxString& inMemoryPassword) {
  if (!running)
    return false;
  WriteSetting(kxkey::UserName, CleanCredential(values.userName));
  // The remembered password is cleaned before it goes to the settings; otherwise it goes to the
  // caller's string exactly as typed.
  if (values.rememberPassword) {
    WriteSetting(kxkey::UserPassword, CleanCredential(values.password));
    WriteSetting(kxkey::SavePassword, "Yes");
  } else {
    inMemoryPassword = values.password;
    WriteSetting(kxkey::SavePassword, "No");
  }
  StoreProxyForm(values.proxy);
  // Flushed once at the end, after the proxy fields are written too.
  FlushSettings();
  return true;
}
