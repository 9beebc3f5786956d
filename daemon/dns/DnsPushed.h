#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vpnd {

// The DNS a VPN server gave its tunnel: what the service applies while the
// tunnel is up.
struct DnsSettings {
  std::string device;
  std::vector<std::string> servers; // IP addresses in their canonical form
  std::vector<std::string> domains; // search domains, plain DNS names
  bool operator==(const DnsSettings&) const = default;
};

// What came from the server, checked: the settings and one line per value
// that was left out (the value shown only as printable text, cut short).
struct PushedDns {
  DnsSettings settings;
  std::vector<std::string> problems;
};

constexpr std::size_t kMaxDnsServers = 8;
constexpr std::size_t kMaxDnsDomains = 16;

// The option that runs the service binary as openvpn's --up helper.
constexpr std::string_view kOpenVpnUpFlag = "--openvpn-up";
// The helper's report, in openvpn's working directory (the tunnel folder).
constexpr std::string_view kDnsReportName = "dns-pushed";

// The DNS options in the environment openvpn gives its --up command (entries
// "name=value"): foreign_option_N = "dhcp-option DNS|DNS6|DOMAIN|DOMAIN-SEARCH
// value", taken in the order of N; or, when the server used openvpn 2.6's
// `dns` directive, dns_server_P_address_N (port 53 only) and
// dns_search_domain_N, which then stand instead of the dhcp-options (as in
// openvpn itself). Duplicates are dropped, the counts bounded.
PushedDns ParsePushedDns(const std::vector<std::string>& environment, const std::string& device);

// A DNS name fit for a resolver file or a resolver's command line: 1-253
// bytes of labels of 1-63 letters, digits, '-' or '_', not starting with '-'.
// A trailing dot is allowed; the root alone is not.
bool IsDnsName(std::string_view name);
// The canonical text of an IPv4 or IPv6 address (no scope, no port), or
// empty when text is none.
std::string CanonicalAddress(std::string_view text);

// The helper's report ("device D", "server A", "domain N" lines) and its
// reader, which checks every line again and refuses the whole report on any
// fault.
std::string FormatDnsReport(const DnsSettings& settings);
bool ParseDnsReport(std::string_view text, DnsSettings* settings, std::string* error);

// The helper: openvpn runs `sorvanevpnd --openvpn-up DEVICE MTU ...` in the
// tunnel folder as its --up command. It writes the report there atomically
// and always exits 0 (openvpn ends the tunnel when its --up command fails):
// a report that is missing means nothing is applied.
int RunOpenVpnUpHelper(const std::vector<std::string>& args, char** environment);

} // namespace vpnd
