#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The system's proxy configuration in the terms of the proxy chooser: lists
// of "type=host:port" entries separated by ";", where the type names the
// protocol spoken to the proxy ("http", "https", "socks4", "socks5").
namespace platform {

struct SystemProxyList {
  std::string entries;
  // Hosts that bypass the proxy, comma-separated as libcurl takes them.
  std::string noProxy;
};

struct SystemProxyConfig {
  // The machine-wide default (on Linux: the proxy environment variables).
  SystemProxyList machine;
  // The user's own configuration (on Linux: GNOME's proxy settings). When
  // automatic detection is on, its manual list is left empty: a proxy
  // auto-configuration script is never evaluated.
  bool userAutoDetect = false;
  SystemProxyList user;
  // "user" or "user:password" for a proxy, keyed by its "host:port" as it
  // stands in the lists.
  std::map<std::string, std::string> credentials;
};

// Where the configuration is read from; tests hand in their own.
struct SystemProxySources {
  // The variable's value; nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  // What `gsettings` prints for the arguments; nullopt when it can't be run
  // or fails.
  std::function<std::optional<std::string>(const std::vector<std::string>& args)> gsettings;
};

// The process environment and the gsettings program found on PATH.
SystemProxySources LiveSystemProxySources();

SystemProxyConfig ReadSystemProxyConfig(const SystemProxySources& sources);
inline SystemProxyConfig ReadSystemProxyConfig() {
  return ReadSystemProxyConfig(LiveSystemProxySources());
}

} // namespace platform
