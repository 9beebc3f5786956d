#pragma once

#include <optional>
#include <string>
#include <vector>

namespace engine {

// What the client's command line asks for. Options that only make sense on
// Windows are accepted and dropped; options openvpn understands are kept as
// given so they can be passed on.
struct EngineOptions {
  std::string logPath;
  std::string configPath;
  std::string credentialsPath;
  std::string remoteHost;
  int remotePort = 0;
  std::string exitEventName;
  std::string statusPath;
  int statusInterval = 2;

  std::optional<std::string> remapUsr1;
  std::optional<std::pair<int, int>> keepalive;
  std::optional<std::vector<std::string>> redirectGateway;
  std::optional<std::pair<std::string, int>> socksProxy;
  std::optional<int> scriptSecurity;
  std::optional<std::string> upScript;
  std::optional<int> verb;
  // Windows' own options, passed on by the engine on Windows only.
  std::optional<std::vector<int>> routeDelay;
  std::optional<int> tapSleep;
  std::vector<std::string> windowsFlags; // --register-dns, --dhcp-release, ... as given
  bool blockWithoutVpn = false;
  // With it: traffic the machine forwards for others is not blocked.
  bool forwardedTrafficFree = false;
};

struct ParseResult {
  bool ok = false;
  EngineOptions options;
  // Set on failure: one line naming the offending option.
  std::string error;
};

// args excludes the program name.
ParseResult ParseEngineArgs(const std::vector<std::string>& args);

// A DNS host name (letters, digits, '-', dots; labels of 1..63, no label
// starting or ending with '-') or a literal IPv4 or IPv6 address.
bool IsValidHost(const std::string& host);
// Decimal 1..65535 only: openvpn would silently wrap anything larger.
std::optional<int> ParsePort(const std::string& text);

} // namespace engine
