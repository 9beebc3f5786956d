#pragma once

#include <wx/config.h>
#include <wx/string.h>

#include "platform/SystemProxy.h"

// How a transfer reaches the servers. The default value is the cleared
// record: connect directly.
struct ProxySettings {
  bool enabled = false;
  bool isSocks = false;  // false: HTTP
  bool isSocks4 = false; // with isSocks; false: SOCKS5
  wxString address;      // "host" or "host:port", as libcurl takes it
  bool authEnabled = false;
  wxString credentials; // "user" or "user:password"
  // Hosts that bypass the proxy, as libcurl takes them; only the system
  // configuration fills it.
  wxString noProxy;

  void Clear() { *this = ProxySettings(); }
};

// Rebuilds the record from the stored settings, so a change made in a
// dialog applies to the next request. With automatic detection the stored
// host, type and credentials are ignored and the system's proxy is used.
void LoadProxySettings(const wxConfigBase& settings, ProxySettings& record);
// The record every request should use.
ProxySettings CurrentProxySettings(const wxConfigBase& settings);

// Picks one entry of a Windows-style proxy list ("http=h:p;socks=s:p",
// "scheme://h:p" or plain "h:p", separated by blanks or ";"): the first HTTP
// entry, else the first SOCKS entry. Fills the record only when one was
// chosen.
bool FillBestProxyFromWindowsData(const wxString& list, ProxySettings& record);

// Fills the record from the system's proxy configuration; true when a usable
// proxy was found, else the record is cleared.
bool DetectSystemProxy(ProxySettings& record);
bool DetectSystemProxy(ProxySettings& record, const platform::SystemProxyConfig& config);

// The text of the "detected proxy" label of the login and preferences
// dialogs for the state of their two proxy check boxes; empty when the label
// should be blank.
wxString DetectedProxyLabel(bool proxyEnabled, bool autoDetect);
wxString DetectedProxyLabel(bool proxyEnabled, bool autoDetect, const platform::SystemProxyConfig& config);
