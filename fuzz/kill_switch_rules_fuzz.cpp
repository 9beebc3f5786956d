// The kill switch's ruleset from what the tunnels, the caller and the VPN
// servers give: device names, the server's address and port, the DNS
// servers pushed for a device. Whatever they hold, the text is refused or
// carries exactly the rule lines they call for, and nothing of theirs can
// end a line, a string or a statement.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "firewall/Ipv6Guard.h"
#include "firewall/KillSwitch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One item a line: "dev NAME", "to ADDRESS PORT", "dns NAME ADDRESS" (a
  // server pushed for the device of that name; "dns NAME" alone: none yet)
  // or "forwarded free".
  vpnd::KillSwitchFilter filter;
  for (const std::string& line : fuzz::Split(fuzz::Bytes(data, size), '\n')) {
    if (line.rfind("dev ", 0) == 0) {
      filter.devices.push_back(line.substr(4));
    } else if (line == "forwarded free") {
      filter.forwardedFree = true;
    } else if (line.rfind("dns ", 0) == 0) {
      std::string rest = line.substr(4);
      size_t blank = rest.find(' ');
      auto& servers = filter.dns[rest.substr(0, blank)];
      if (blank != std::string::npos)
        servers.push_back(rest.substr(blank + 1));
    } else if (line.rfind("to ", 0) == 0) {
      std::string rest = line.substr(3);
      size_t blank = rest.rfind(' ');
      int port = blank == std::string::npos ? 0 : std::atoi(rest.c_str() + blank + 1);
      filter.servers.push_back({rest.substr(0, blank), port});
    }
  }
  // The IPv6 guard's rules from the same devices and servers (the server as
  // the management interface reported it).
  std::vector<vpnd::Ipv6GuardEntry> guard;
  for (size_t i = 0; i < filter.devices.size(); ++i)
    guard.push_back({filter.devices[i], i < filter.servers.size() ? filter.servers[i] : vpnd::AllowedServer{}});
  std::string guardText, guardError;
  if (vpnd::Ipv6GuardRuleset(guard, &guardText, &guardError)) {
    fuzz::Check(static_cast<size_t>(std::count(guardText.begin(), guardText.end(), '"')) == 2 * (1 + guard.size()),
                "a device name is one string in the IPv6 guard");
    fuzz::Check(std::count(guardText.begin(), guardText.end(), ';') == 2, "no statement of an item's own");
  } else {
    fuzz::Check(!guardError.empty(), "a refusal of the IPv6 guard says why");
  }

  std::string text, error;
  if (!vpnd::KillSwitchRuleset(filter, &text, &error)) {
    fuzz::Check(!error.empty() && text.empty(), "a refusal says why and writes nothing");
    return 0;
  }
  // DNS rules only for the devices the tunnels have: one a family of the
  // servers pushed, and the drop of the rest.
  size_t dnsLines = 0;
  for (const std::string& device : filter.devices) {
    auto dns = filter.dns.find(device);
    if (dns == filter.dns.end())
      continue;
    bool v4 = false, v6 = false;
    for (const std::string& server : dns->second)
      (server.find(':') != std::string::npos ? v6 : v4) = true;
    dnsLines += 1 + v4 + v6;
  }
  const size_t devices = filter.devices.size();
  const size_t forward = filter.forwardedFree ? 0 : 3 + 2 * devices;
  // Three lines replace the table, four open and close it and its output
  // chain, four always allow; the forward chain its own.
  fuzz::Check(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) ==
                  11 + devices + filter.servers.size() + dnsLines + forward,
              "one line an item");
  fuzz::Check(static_cast<size_t>(std::count(text.begin(), text.end(), '"')) ==
                  2 * (1 + devices + dnsLines + (filter.forwardedFree ? 0 : 2 * devices)),
              "a device name is one string");
  fuzz::Check(std::count(text.begin(), text.end(), ';') == (filter.forwardedFree ? 2 : 4),
              "no statement of an item's own");
  fuzz::Check(text.find("ct ") == std::string::npos, "no connection tracking");
  return 0;
}
