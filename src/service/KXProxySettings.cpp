/*
 * Turns the stored proxy settings, or the system's proxy configuration, into the ProxySettings
 * record a transfer uses. CurrentProxySettings starts from a cleared record and LoadProxySettings
 * fills it from the manual fields or, with automatic detection, through DetectSystemProxy. That
 * function lets FillBestProxyFromWindowsData choose one entry from the machine's list, else from
 * the user's, and adds matching credentials. DetectedProxyLabel runs the same detection, so the
 * dialog text names the proxy a request would get. Where nothing usable is found, the record stays
 * cleared, which means a direct connection.
 */
#include "service/KXProxySettings.h"

#include <wx/intl.h>
#include <wx/regex.h>
#include <wx/tokenzr.h>

#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "base/Translate.h"

void LoadProxySettings(const wxConfigBase& settings, ProxySettings& record) {
  record.Clear();
  bool enabled = ReadSettingYes(settings, kx::key::ProxyEnabled, false);
  bool autoDetect = ReadSettingYes(settings, kx::key::ProxyAutoDetect, false);
  wxString type = ReadSetting(settings, kx::key::ProxyType);
  if (enabled && autoDetect) {
    // Nothing found leaves the record cleared: connect directly.
    DetectSystemProxy(record);
    return;
  }
  if (!enabled || type.empty())
    return;

  record.enabled = true;
  wxString host = ReadSetting(settings, kx::key::ProxyHost);
  wxString port = ReadSetting(settings, kx::key::ProxyPort);
  host.Trim(true).Trim(false);
  port.Trim(true).Trim(false);
  int scheme = host.Find("://");
  if (scheme != wxNOT_FOUND)
    host = host.Mid(scheme + 3);
  host = host.BeforeFirst('/');
  record.address = port.empty() ? host : host + ":" + port;

  bool auth = ReadSettingYes(settings, kx::key::ProxyAuthEnabled, false);
  wxString user = ReadSetting(settings, kx::key::ProxyUser);
  wxString password = ReadSetting(settings, kx::key::ProxyPasswd);
  // Without a password the colon is left out too, giving "ann" instead of "ann:".
  auto userAndPassword = [&] { return password.empty() ? user : user + ":" + password; };
  if (type == "HTTP" || type == "SOCKS5") {
    record.isSocks = type == "SOCKS5";
    if (auth) {
      record.authEnabled = true;
      record.credentials = userAndPassword();
    }
  } else if (type == "SOCKS4") {
    record.isSocks = true;
    record.isSocks4 = true;
    // SOCKS4 has no passwords: never send one there.
    if (auth) {
      record.authEnabled = true;
      record.credentials = user;
    }
  } else {
    // An unknown type (the names are case-sensitive): connect directly.
    record.Clear();
  }
}

ProxySettings CurrentProxySettings(const wxConfigBase& settings) {
  ProxySettings record;
  LoadProxySettings(settings, record);
  return record;
}

bool FillBestProxyFromWindowsData(const wxString& list, ProxySettings& record) {
  // Group 2 is the key before "=", group 4 the scheme before "://" and group 5 the address:
  // "socks=box:1080" gives "socks", nothing and "box:1080".
  wxRegEx reProxyLine("(([^=]+)=)?(([^:]+)://)?(([^:]+)(:([0-9]+))?)", wxRE_EXTENDED);
  wxASSERT(reProxyLine.IsValid());
  if (!reProxyLine.IsValid())
    return false;

  enum class Kind { None, Http, Socks4, Socks5 };
  Kind bestKind = Kind::None;
  wxString best;
  wxStringTokenizer entries(list, " ;");
  while (entries.HasMoreTokens()) {
    wxString entry = entries.GetNextToken();
    if (!reProxyLine.Matches(entry))
      continue;
    wxString type = reProxyLine.GetMatch(entry, 2);
    // The key wins over the scheme; the scheme is consulted only when there is no key.
    if (type.empty())
      type = reProxyLine.GetMatch(entry, 4);
    type.MakeUpper();
    Kind kind;
    // Prefixes are compared, so "https" counts as HTTP. SOCKS5 has to be tested before the shorter
    // "SOCKS", which takes everything else of that family, including a bare "socks", as SOCKS4.
    if (type.empty() || type.StartsWith("HTTP"))
      kind = Kind::Http;
    else if (type.StartsWith("SOCKS5"))
      kind = Kind::Socks5;
    else if (type.StartsWith("SOCKS"))
      kind = Kind::Socks4;
    else
      continue;
    wxString candidate = reProxyLine.GetMatch(entry, 5);
    if (candidate.empty())
      continue;
    // In "socks=a:1;http=b:2;http=c:3", a:1 is taken first, b:2 replaces it, and c:3 is ignored
    // because an HTTP entry is already held.
    if (bestKind == Kind::None || (kind == Kind::Http && bestKind != Kind::Http)) {
      best = candidate;
      bestKind = kind;
    }
  }

  if (bestKind == Kind::None) {
    if (!list.empty())
      LogMessage("Auto-detect: system proxy \"%s\" has no supported type (HTTP/SOCKS); ignoring and connecting "
                 "directly.\n",
                 static_cast<const char*>(list.utf8_str()));
    return false;
  }
  record.enabled = true;
  record.isSocks = bestKind != Kind::Http;
  record.isSocks4 = bestKind == Kind::Socks4;
  record.address = best;
  record.authEnabled = false;
  record.credentials.clear();
  return true;
}

bool DetectSystemProxy(ProxySettings& record, const platform::SystemProxyConfig& config) {
  // Filled on the side, so the caller's record changes only once the result is complete.
  ProxySettings found;
  const platform::SystemProxyList* source = nullptr;
  // A machine list without a supported entry does not end the search; the user's list is tried
  // next, unless the user's configuration is set to automatic detection.
  if (!config.machine.entries.empty() &&
      FillBestProxyFromWindowsData(wxString::FromUTF8(config.machine.entries), found))
    source = &config.machine;
  else if (!config.userAutoDetect && !config.user.entries.empty() &&
           FillBestProxyFromWindowsData(wxString::FromUTF8(config.user.entries), found))
    source = &config.user;
  if (!source) {
    record.Clear();
    return false;
  }
  found.noProxy = wxString::FromUTF8(source->noProxy);
  // Credentials belong to one proxy: never hand them to another.
  auto credentials = config.credentials.find(std::string(found.address.utf8_str()));
  if (credentials != config.credentials.end() && !credentials->second.empty()) {
    found.authEnabled = true;
    found.credentials = wxString::FromUTF8(credentials->second);
  }
  record = found;
  return true;
}

bool DetectSystemProxy(ProxySettings& record) {
  return DetectSystemProxy(record, platform::ReadSystemProxyConfig());
}

wxString DetectedProxyLabel(bool proxyEnabled, bool autoDetect, const platform::SystemProxyConfig& config) {
  if (!proxyEnabled || !autoDetect)
    return wxString();
  ProxySettings record;
  if (DetectSystemProxy(record, config) && record.enabled) {
    // isSocks4 has a meaning only together with isSocks, so HTTP is ruled out first.
    const char* type = !record.isSocks ? "HTTP" : record.isSocks4 ? "SOCKS4" : "SOCKS5";
    return wxString::Format(_("Detected %s proxy: %s"), type, record.address);
  }
  return _("No supported system proxy found - will connect directly.");
}

wxString DetectedProxyLabel(bool proxyEnabled, bool autoDetect) {
  // Tested here as well, so that the system configuration is not read when the label will be
  // blank.
  if (!proxyEnabled || !autoDetect)
    return wxString();
  return DetectedProxyLabel(proxyEnabled, autoDetect, platform::ReadSystemProxyConfig());
}
