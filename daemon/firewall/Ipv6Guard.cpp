/*
 * Builds and loads an nftables table that refuses outgoing IPv6 except through the listed tunnel
 * devices and for a few exempt kinds of traffic. Add, Remove and Shutdown change the map of
 * entries under the mutex and then call ApplyLocked, which derives the whole ruleset from the map
 * anew and feeds it to nft, so no rule is patched in place. m_applied remembers whether nft
 * accepted the table, and so whether an empty map still has something to delete. RemoveLeftover
 * asks the kernel instead, since a fresh object knows nothing of an earlier run's table.
 */
#include "firewall/Ipv6Guard.h"

#include "ServiceLog.h"
#include "firewall/Nft.h"
#include "ServiceShared.h"

namespace vpnd {

namespace {

// Naming the table before deleting it keeps the delete valid when the table does not exist; nft
// would otherwise reject the whole input.
std::string Removal() {
  const std::string table = std::string("inet ") + kIpv6GuardTable;
  return "table " + table + "\ndelete table " + table + "\n";
}

} // namespace

bool Ipv6GuardRuleset(const std::vector<Ipv6GuardEntry>& entries, std::string* text, std::string* error) {
  std::string rules;
  // One unfit entry fails the build before *text is written, so a table that lacks one of the
  // tunnels is not loaded.
  for (const Ipv6GuardEntry& entry : entries) {
    if (!IsSafeDeviceName(entry.device)) {
      *error = "the device name \"" + entry.device + "\" is not fit for a rule";
      return false;
    }
    rules += "    oifname \"" + entry.device + "\" accept\n";
    if (entry.server.address.empty())
      continue;
    bool v6 = false;
    std::string address = CanonicalAddress(entry.server.address, &v6);
    if (address.empty()) {
      *error = "\"" + entry.server.address + "\" is not an address";
      return false;
    }
    if (entry.server.port < 1 || entry.server.port > 65535) {
      *error = "port " + std::to_string(entry.server.port) + " is out of range";
      return false;
    }
    // An IPv4 server is checked but adds no rule: the chain accepts whatever is not IPv6 ahead of
    // these rules.
    if (v6)
      rules += "    ip6 daddr " + address + " meta l4proto { tcp, udp } th dport " +
               std::to_string(entry.server.port) + " accept\n";
  }
  const std::string table = std::string("inet ") + kIpv6GuardTable;
  *text = Removal() + "table " + table +
          " {\n"
          "  chain output {\n"
          "    type filter hook output priority filter; policy accept;\n"
          "    meta nfproto != ipv6 accept\n"
          "    oifname \"lo\" accept\n"
          // What goes to the machine's own addresses (the refusals below
          // among them) never leaves it.
          "    fib daddr type local accept\n" +
          rules +
          "    udp sport 546 udp dport 547 accept\n"
          "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld2-listener-report } "
          "accept\n"
          // Refused at once: a connection is reset, anything else gets
          // "administratively prohibited", so programs go on with IPv4.
          "    meta l4proto tcp reject with tcp reset\n"
          "    reject with icmpx admin-prohibited\n"
          "  }\n"
          "}\n";
  return true;
}

Ipv6Guard::~Ipv6Guard() {
  Shutdown();
}

std::vector<std::string> Ipv6Guard::RemoveLeftover() {
  std::lock_guard lock(m_mutex);
  NftResult listed = RunNft(m_nft, {"list", "table", "inet", kIpv6GuardTable}, {});
  if (!listed.ran || listed.status != 0)
    return {};
  NftResult removed = RunNft(m_nft, {"-f", "-"}, Removal());
  if (removed.status != 0)
    return {"IPv6 guard: cannot delete the table a previous run left: " + OneLine(removed.output)};
  return {"IPv6 guard: deleted the table inet " + std::string(kIpv6GuardTable) + " a previous run left"};
}

std::vector<std::string> Ipv6Guard::Add(std::uint64_t tunnel, const Ipv6GuardEntry& entry) {
  std::lock_guard lock(m_mutex);
  m_entries[tunnel] = entry;
  return ApplyLocked();
}

std::vector<std::string> Ipv6Guard::Remove(std::uint64_t tunnel) {
  std::lock_guard lock(m_mutex);
  // An id that is not in the map, such as one removed twice, changes and logs nothing.
  if (!m_entries.erase(tunnel))
    return {};
  return ApplyLocked();
}

std::vector<std::string> Ipv6Guard::Shutdown() {
  std::lock_guard lock(m_mutex);
  m_entries.clear();
  return ApplyLocked();
}

std::vector<std::string> Ipv6Guard::ApplyLocked() {
  std::vector<std::string> lines;
  std::string text, error;
  if (m_entries.empty()) {
    // Keeps the destructor from running nft again after an explicit Shutdown.
    if (!m_applied)
      return lines;
    text = Removal();
  } else {
    std::vector<Ipv6GuardEntry> entries;
    for (const auto& [id, entry] : m_entries)
      entries.push_back(entry);
    if (!Ipv6GuardRuleset(entries, &text, &error)) {
      lines.push_back("IPv6 guard: the rules were not changed: " + error);
      // An empty text skips nft below, so the table loaded earlier stays in force.
      text.clear();
    }
  }
  if (!text.empty()) {
    NftResult result = RunNft(m_nft, {"-f", "-"}, text);
    // A refusal leaves m_applied as it was, so after a failed removal the next call with an empty
    // map tries again.
    if (!result.ran || result.status != 0) {
      lines.push_back("IPv6 guard: nft refused the rules (" + OneLine(result.output) +
                      "): IPv6 may leave outside the tunnel");
    } else if (m_entries.empty()) {
      m_applied = false;
      lines.push_back("IPv6 guard off: no tunnel takes the default route");
    } else {
      m_applied = true;
      std::string devices;
      for (const auto& [id, entry] : m_entries)
        devices += (devices.empty() ? "" : ", ") + entry.device;
      lines.push_back("IPv6 guard on: IPv6 leaves only through " + devices + " (and what the link needs)");
    }
  }
  for (const std::string& line : lines)
    ServiceLog(line);
  return lines;
}

} // namespace vpnd
