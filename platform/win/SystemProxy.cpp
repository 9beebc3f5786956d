#include "platform/SystemProxy.h"

#include <windows.h>

#include <winhttp.h>

#include "platform/win/WinText.h"

namespace platform {

namespace {

std::string Take(LPWSTR text) {
  if (!text)
    return {};
  std::string out = win::Narrow(text);
  GlobalFree(text);
  return out;
}

// WinHTTP's bypass list ("a;b <local>") as libcurl takes it ("a,b"). The
// "<local>" entry (plain host names) has no libcurl counterpart.
std::string NoProxyList(const std::string& bypass) {
  std::string out, word;
  auto flush = [&] {
    if (!word.empty() && word != "<local>")
      out += (out.empty() ? "" : ",") + word;
    word.clear();
  };
  for (char c : bypass) {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',')
      flush();
    else
      word += c;
  }
  flush();
  return out;
}

} // namespace

// The sources are the Linux ones (environment, gsettings): Windows has its
// own, read here.
SystemProxySources LiveSystemProxySources() {
  return {};
}

// The machine's default is WinHTTP's (netsh winhttp set proxy), the user's
// configuration Internet Explorer's (the Internet Options of the user).
// Proxy lists stay in WinHTTP's own "[type=]host:port;..." form, which the
// proxy chooser reads.
SystemProxyConfig ReadSystemProxyConfig(const SystemProxySources&) {
  SystemProxyConfig config;
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    const std::string proxy = Take(machine.lpszProxy);
    const std::string bypass = Take(machine.lpszProxyBypass);
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.empty()) {
      config.machine.entries = proxy;
      config.machine.noProxy = NoProxyList(bypass);
    }
  }
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    const std::string proxy = Take(user.lpszProxy);
    const std::string bypass = Take(user.lpszProxyBypass);
    // A proxy auto-configuration script is never evaluated; automatic
    // detection counts as on when either is set.
    const bool script = !Take(user.lpszAutoConfigUrl).empty();
    config.userAutoDetect = user.fAutoDetect || script;
    if (!config.userAutoDetect && !proxy.empty()) {
      config.user.entries = proxy;
      config.user.noProxy = NoProxyList(bypass);
    }
  }
  return config;
}

} // namespace platform
