#include "platform/SystemProxy.h"

#include <windows.h>

#include <winhttp.h>

#include <vector>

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

// WINHTTP_CREDS_EX, which mingw's header lacks.
struct GlobalProxyCredentials {
  LPSTR userName;
  LPSTR password;
  LPSTR realm;
  DWORD authScheme;
  LPSTR hostName;
  DWORD port;
  LPSTR url;
};

// "host:port" of every entry of a "[type=][scheme://]host:port;..." list.
std::vector<std::string> ProxyAddresses(const std::string& entries) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find_first_of("; ", start);
    if (end == std::string::npos)
      end = entries.size();
    std::string entry = entries.substr(start, end - start);
    if (size_t eq = entry.find('='); eq != std::string::npos)
      entry.erase(0, eq + 1);
    if (size_t scheme = entry.find("://"); scheme != std::string::npos)
      entry.erase(0, scheme + 3);
    if (!entry.empty())
      out.push_back(entry);
    start = end + 1;
  }
  return out;
}

// The credentials set for proxies machine-wide (netsh winhttp), "user" or
// "user:password", under the proxy they name, or, naming none, under each
// proxy of the lists.
void AddGlobalProxyCredentials(SystemProxyConfig& config) {
  GlobalProxyCredentials creds{};
  DWORD size = sizeof creds;
  if (!WinHttpQueryOption(nullptr, WINHTTP_OPTION_GLOBAL_PROXY_CREDS, &creds, &size) || !creds.userName ||
      !*creds.userName)
    return;
  std::string text = creds.userName;
  if (creds.password && *creds.password)
    text += std::string(":") + creds.password;
  std::vector<std::string> proxies;
  if (creds.hostName && *creds.hostName) {
    proxies.push_back(std::string(creds.hostName) + ":" + std::to_string(creds.port));
  } else {
    for (const SystemProxyList* list : {&config.machine, &config.user})
      for (const std::string& address : ProxyAddresses(list->entries))
        proxies.push_back(address);
  }
  for (const std::string& address : proxies)
    config.credentials.emplace(address, text);
  SecureZeroMemory(text.data(), text.size());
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
  if (!config.machine.entries.empty() || !config.user.entries.empty())
    AddGlobalProxyCredentials(config);
  return config;
}

} // namespace platform
