/*
 * Turns the DNS options openvpn passes in the environment of its --up command into a checked list
 * of servers and search domains, and carries that list on in a small text report. On the writing
 * side, RunOpenVpnUpHelper has ParsePushedDns sort the variables into maps and pass the candidates
 * through Collector, then writes out what FormatDnsReport makes of the result. ParseDnsReport is
 * the reading side and applies the same limits and rules, so a change to the format or to a
 * value's form has to be made on both sides.
 */
#include "dns/DnsPushed.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "ServiceShared.h"

namespace vpnd {

namespace {

constexpr std::size_t kMaxReport = 16384;
constexpr std::size_t kShownValue = 64;

// A value from the server as it may appear in a log line.
std::string Shown(std::string_view value) {
  std::string text;
  // Bytes outside printable ASCII become '?', so a newline or escape sequence from the server
  // cannot break up a log line. This holds whether char is signed or not: 0xe9 is either negative
  // or above 0x7f.
  for (char c : value.substr(0, kShownValue))
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (value.size() > kShownValue)
    text += "...";
  return "\"" + text + "\"";
}

// The words are views into text and stay valid only while the string behind it lives;
// ParsePushedDns keeps those strings in its map meanwhile.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      return words;
    text.remove_prefix(start);
    std::size_t end = std::min(text.find_first_of(" \t"), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// A whole number, possibly negative, of at most 9 digits.
bool ParseIndex(std::string_view text, long* value) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative)
    text.remove_prefix(1);
  // Nine digits keep the number at or below 999,999,999, which fits even a 32-bit long. A lone "-"
  // is empty by now and refused. On failure *value is left untouched.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  long number = 0;
  for (char c : text)
    number = number * 10 + (c - '0');
  *value = negative ? -number : number;
  return true;
}

// Collects values in order, checked, without duplicates, up to a count.
class Collector {
public:
  Collector(PushedDns* out) : m_out(out) {}

  void Server(std::string_view value, const std::string& from) {
    std::string address = CanonicalAddress(value);
    if (address.empty())
      return Problem(from + ": " + Shown(value) + " is not an IP address");
    if (!IsServerAddress(address))
      return Problem(from + ": " + address + " is not an address a DNS server can have");
    Add(&m_out->settings.servers, address, kMaxDnsServers, from, "DNS servers");
  }

  void Domain(std::string_view value, const std::string& from) {
    if (!IsDnsName(value))
      return Problem(from + ": " + Shown(value) + " is not a plain DNS name");
    std::string name(value);
    // IsDnsName has refused an empty name, so back() is valid. Dropping the dot makes
    // "corp.example." and "corp.example" one entry, and ParseDnsReport refuses names that still
    // have it.
    if (name.back() == '.')
      name.pop_back();
    Add(&m_out->settings.domains, name, kMaxDnsDomains, from, "search domains");
  }

  void Problem(const std::string& text) { m_out->problems.push_back(text); }

private:
  void Add(std::vector<std::string>* list, const std::string& value, std::size_t max, const std::string& from,
           const char* what) {
    // Checked before the count, so a repeat of a value already held is dropped silently even when
    // the list is full. The comparison is exact: domains that differ only in case both stay.
    if (std::find(list->begin(), list->end(), value) != list->end())
      return;
    if (list->size() >= max)
      return Problem(from + ": more than " + std::to_string(max) + " " + what + ", " + Shown(value) + " left out");
    list->push_back(value);
  }

  PushedDns* m_out;
};

struct DnsServerAddress {
  std::string value;
  std::string port;
};

} // namespace

bool IsDnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.')
    name.remove_suffix(1);
  // The limit counts the name without its trailing dot. Only one dot is removed, so "a.." leaves
  // "a." and fails on its empty last label.
  if (name.empty() || name.size() > 253)
    return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (label == 0)
        return false;
      label = 0;
      continue;
    }
    // label is the number of bytes so far in the current label, so '-' is refused at its start but
    // accepted later, even at its end.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              (c == '-' && label > 0);
    if (!ok || ++label > 63)
      return false;
  }
  return label > 0;
}

std::string CanonicalAddress(std::string_view text) {
  // INET6_ADDRSTRLEN includes the terminating NUL, so at most 45 characters pass. An embedded NUL
  // is refused because inet_pton reads a C string and would ignore whatever follows it.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return {};
  std::string copy(text);
  unsigned char buffer[16];
  char out[INET6_ADDRSTRLEN];
  int family = copy.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(family, copy.c_str(), buffer) != 1 || !inet_ntop(family, buffer, out, sizeof out))
    return {};
  return out;
}

PushedDns ParsePushedDns(const std::vector<std::string>& environment, const std::string& device) {
  PushedDns result;
  result.settings.device = device;
  Collector collect(&result);
  // Ordered maps, because the variables may come in any order: the loops below then see ascending
  // numbers, and servers by priority first and address number second, so priority -1 comes before
  // 0. When a variable is repeated, the last value wins.
  std::map<long, std::string> foreign;
  std::map<std::pair<long, long>, DnsServerAddress> dnsServers;
  std::map<long, std::string> dnsDomains;
  std::map<long, std::string> transports;

  for (const std::string& entry : environment) {
    std::size_t equals = entry.find('=');
    if (equals == std::string::npos)
      continue;
    std::string_view name = std::string_view(entry).substr(0, equals);
    std::string value = entry.substr(equals + 1);
    long index = 0, second = 0;
    constexpr std::string_view kForeign = "foreign_option_";
    constexpr std::string_view kServer = "dns_server_";
    constexpr std::string_view kSearch = "dns_search_domain_";
    if (name.substr(0, kForeign.size()) == kForeign) {
      if (ParseIndex(name.substr(kForeign.size()), &index) && index > 0)
        foreign[index] = value;
    } else if (name.substr(0, kSearch.size()) == kSearch) {
      if (ParseIndex(name.substr(kSearch.size()), &index))
        dnsDomains[index] = value;
    } else if (name.substr(0, kServer.size()) == kServer) {
      // dns_server_<priority>_<field>[_<n>]
      std::string_view rest = name.substr(kServer.size());
      // The search starts at 1 so that the priority has at least one character.
      // "dns_server_-1_address_2" gives index -1, field "address_2" and second 2.
      std::size_t cut = rest.empty() ? std::string_view::npos : rest.find('_', 1);
      if (cut == std::string_view::npos || !ParseIndex(rest.substr(0, cut), &index))
        continue;
      std::string_view field = rest.substr(cut + 1);
      for (std::string_view kind : {std::string_view("address_"), std::string_view("port_")}) {
        if (field.substr(0, kind.size()) == kind && ParseIndex(field.substr(kind.size()), &second)) {
          // Address and port arrive as separate variables and meet under the same pair. A port
          // alone leaves an entry with an empty value, which the loop over dnsServers skips.
          DnsServerAddress& server = dnsServers[{index, second}];
          (kind == "port_" ? server.port : server.value) = value;
        }
      }
      if (field == "transport")
        transports[index] = value;
    }
  }

  bool fromDnsDirective = false;
  for (auto& [key, server] : dnsServers) {
    if (server.value.empty())
      continue;
    std::string from = "dns server " + std::to_string(key.first);
    std::string transport = transports.count(key.first) ? transports[key.first] : "";
    if (!transport.empty() && transport != "plain") {
      collect.Problem(from + ": transport " + Shown(transport) + " is not plain DNS, left out");
      continue;
    }
    if (!server.port.empty() && server.port != "53") {
      collect.Problem(from + ": port " + Shown(server.port) + " cannot be given to the resolver, left out");
      continue;
    }
    // Set before the address itself is checked, so even a malformed one shuts out the
    // dhcp-options. Servers left out above for their transport or port do not set it; if none gets
    // this far, the dhcp-options are used.
    fromDnsDirective = true;
    collect.Server(server.value, from);
  }
  if (fromDnsDirective)
    for (auto& [index, domain] : dnsDomains)
      collect.Domain(domain, "dns search-domains");

  for (auto& [index, text] : foreign) {
    std::vector<std::string_view> words = Words(text);
    if (words.size() != 3 || words[0] != "dhcp-option")
      continue;
    std::string from = "dhcp-option " + std::string(words[1].substr(0, 16));
    if (words[1] == "DNS" || words[1] == "DNS6") {
      if (!fromDnsDirective)
        collect.Server(words[2], from);
    } else if (words[1] == "DOMAIN" || words[1] == "DOMAIN-SEARCH") {
      if (!fromDnsDirective)
        collect.Domain(words[2], from);
    }
  }
  return result;
}

std::string FormatDnsReport(const DnsSettings& settings) {
  // Values are written unescaped, one to a line, so none may contain a newline. Collector has
  // checked the servers and domains; the device is the caller's to check, as RunOpenVpnUpHelper
  // does.
  std::string text = "device " + settings.device + "\n";
  for (const std::string& server : settings.servers)
    text += "server " + server + "\n";
  for (const std::string& domain : settings.domains)
    text += "domain " + domain + "\n";
  return text;
}

bool ParseDnsReport(std::string_view text, DnsSettings* settings, std::string* error) {
  DnsSettings read;
  bool haveDevice = false;
  if (text.size() > kMaxReport) {
    *error = "the report is too long";
    return false;
  }
  if (!text.empty() && text.back() != '\n') {
    *error = "the report is cut short";
    return false;
  }
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::size_t space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string value(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
    // A second device line, a duplicate or a value over the limit fails its condition here and
    // ends in the final else, which refuses the report.
    if (key == "device" && !haveDevice && IsSafeDeviceName(value)) {
      read.device = value;
      haveDevice = true;
    } else if (key == "server" && read.servers.size() < kMaxDnsServers && CanonicalAddress(value) == value &&
               IsServerAddress(value) &&
               std::find(read.servers.begin(), read.servers.end(), value) == read.servers.end()) {
      read.servers.push_back(value);
    } else if (key == "domain" && read.domains.size() < kMaxDnsDomains && IsDnsName(value) && value.back() != '.' &&
               std::find(read.domains.begin(), read.domains.end(), value) == read.domains.end()) {
      read.domains.push_back(value);
    } else {
      *error = "unexpected line " + Shown(line);
      return false;
    }
  }
  // An empty text ends here too. *settings is assigned only after this check, so a refused report
  // leaves the caller's value alone.
  if (!haveDevice) {
    *error = "the report names no device";
    return false;
  }
  *settings = std::move(read);
  return true;
}

int RunOpenVpnUpHelper(const std::vector<std::string>& args, char** environment) {
  const char* kName = "sorvanevpnd --openvpn-up: ";
  std::vector<std::string> env;
  for (char** e = environment; e && *e; ++e)
    env.emplace_back(*e);
  std::string device = args.empty() ? std::string() : args[0];
  if (!IsSafeDeviceName(device)) {
    std::fprintf(stderr, "%sno usable device name: DNS not reported\n", kName);
    return 0;
  }
  PushedDns pushed = ParsePushedDns(env, device);
  for (const std::string& problem : pushed.problems)
    std::fprintf(stderr, "%s%s\n", kName, problem.c_str());

  // Only into a folder of our own that nobody else may write: openvpn's
  // working directory, the tunnel folder.
  struct stat st;
  // 022 covers the write bits of group and others: mode 0755 passes, 0775 does not.
  if (stat(".", &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    std::fprintf(stderr, "%sthe working directory is not a private folder of this user: DNS not reported\n", kName);
    return 0;
  }
  std::string text = FormatDnsReport(pushed.settings);
  std::string name(kDnsReportName);
  std::string temp = name + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once because close may change errno.
  int code = errno;
  if (fd >= 0)
    close(fd);
  // A short write counts as a failure, so only a complete file is renamed into place.
  if (!written || rename(temp.c_str(), name.c_str()) != 0) {
    if (written)
      code = errno;
    unlink(temp.c_str());
    std::fprintf(stderr, "%scannot write the DNS report (%s): DNS not reported\n", kName, std::strerror(code));
    return 0;
  }
  std::string summary;
  for (const std::string& server : pushed.settings.servers)
    summary += " " + server;
  if (!pushed.settings.domains.empty()) {
    summary += ", search domains";
    for (const std::string& domain : pushed.settings.domains)
      summary += " " + domain;
  }
  std::fprintf(stderr, "%s%s: %s\n", kName, device.c_str(),
               pushed.settings.servers.empty() ? "no DNS servers pushed" : ("DNS servers" + summary).c_str());
  return 0;
}

} // namespace vpnd
