/*
 * Detects which tunnel adapter drivers the Windows registry lists, and builds the argument list
 * for openvpn. FindTunnelDrivers passes each adapter's ComponentId to NoteComponentId, which
 * gathers them as flags; DriverArguments turns those flags into the words that
 * BuildWindowsOpenVpnArgs takes as its driver parameter. Outside Windows the search compiles to an
 * empty result, while the rest works the same on every platform.
 */
#include "WindowsOpenVpn.h"

#include "ServiceProtocol.h"

#include <algorithm>
#include <cctype>

#ifdef _WIN32
#include <windows.h>
#endif

namespace engine {

// Flags are only set, never cleared, so repeated calls add up over all adapters, and an unknown id
// changes nothing. For example, "ROOT\TAP0901" is lowercased, loses its first five characters and
// sets tap.
void NoteComponentId(const std::string& componentId, TunnelDrivers* drivers) {
  std::string id = componentId;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  // A root-enumerated adapter is named with its bus: "root\tap0901".
  if (id.rfind("root\\", 0) == 0)
    id.erase(0, 5);
  if (id == "tap0901")
    drivers->tap = true;
  else if (id == "wintun")
    drivers->wintun = true;
  else if (id == "ovpn-dco")
    drivers->dco = true;
}

TunnelDrivers FindTunnelDrivers() {
  TunnelDrivers drivers;
#ifdef _WIN32
  HKEY adapters = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}", 0, KEY_READ,
                    &adapters) != ERROR_SUCCESS)
    return drivers;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // RegEnumKeyExW overwrites the length with that of the name it found, so it has to be reset to
    // the full buffer on every pass.
    DWORD length = 256;
    if (RegEnumKeyExW(adapters, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    wchar_t value[256] = {};
    // Holding back one character of the zeroed buffer guarantees the terminator that the copy loop
    // below stops at.
    DWORD size = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    // Subkeys without a readable ComponentId string are skipped, not treated as the end of the
    // list.
    if (RegGetValueW(adapters, name, L"ComponentId", RRF_RT_REG_SZ, &type, value, &size) != ERROR_SUCCESS)
      continue;
    std::string id;
    for (const wchar_t* c = value; *c; ++c)
      id += *c < 128 ? static_cast<char>(*c) : '?';
    NoteComponentId(id, &drivers);
  }
  RegCloseKey(adapters);
#endif
  return drivers;
}

std::vector<std::string> DriverArguments(const TunnelDrivers& drivers) {
  if (drivers.wintun && !drivers.dco && !drivers.tap)
    return {"--windows-driver", "wintun"};
  return {};
}

std::string NoDriverText() {
  return "no tunnel driver is installed (TAP-Windows6, wintun or OpenVPN's DCO adapter): install one, e.g. "
         "TAP-Windows6 from https://build.openvpn.net/downloads/releases/, and connect again";
}

std::vector<std::string> BuildWindowsOpenVpnArgs(const EngineOptions& o, const std::vector<std::string>& driver) {
  std::vector<std::string> args = {"--server-poll-timeout",
                                   "20",
                                   "--connect-timeout",
                                   "20",
                                   "--hand-window",
                                   "30",
                                   "--connect-retry-max",
                                   "1",
                                   "--remote",
                                   o.remoteHost,
                                   std::to_string(o.remotePort),
                                   "--config",
                                   o.configPath};
  auto add = [&args](std::initializer_list<std::string> words) { args.insert(args.end(), words); };
  if (o.remapUsr1)
    add({"--remap-usr1", *o.remapUsr1});
  if (o.keepalive)
    add({"--keepalive", std::to_string(o.keepalive->first), std::to_string(o.keepalive->second)});
  // An empty list still yields the bare option; with "def1" in it the result is --redirect-gateway
  // def1.
  if (o.redirectGateway) {
    args.push_back("--redirect-gateway");
    args.insert(args.end(), o.redirectGateway->begin(), o.redirectGateway->end());
  }
  if (o.socksProxy)
    add({"--socks-proxy", o.socksProxy->first, std::to_string(o.socksProxy->second)});
  if (o.routeDelay) {
    args.push_back("--route-delay");
    for (int seconds : *o.routeDelay)
      args.push_back(std::to_string(seconds));
  }
  if (o.tapSleep)
    add({"--tap-sleep", std::to_string(*o.tapSleep)});
  args.insert(args.end(), o.windowsFlags.begin(), o.windowsFlags.end());
  // A verb of 9 goes out as 6, while 3 stays 3.
  if (o.verb)
    add({"--verb", std::to_string(std::min(*o.verb, kMaxVerb))});
  // Placed after the profile, so this level replaces one set there. Without an up script, level 1
  // keeps openvpn from running user-defined scripts.
  if (o.upScript)
    add({"--script-security", std::to_string(o.scriptSecurity.value_or(2)), "--up", *o.upScript});
  else
    add({"--script-security", "1"});
  args.insert(args.end(), driver.begin(), driver.end());
  // No file name follows --auth-user-pass, so openvpn has to ask for the credentials; with
  // --auth-retry none, a rejected login ends the attempt.
  add({"--auth-user-pass", "--auth-retry", "none"});
  return args;
}

} // namespace engine
