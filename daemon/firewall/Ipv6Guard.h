#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/KillSwitch.h"

namespace vpnd {

// While a tunnel that takes the default route is up, IPv6 leaves the
// machine only through a tunnel, kill switch or not: a tunnel that carries
// IPv4 alone must not leave IPv6 to go around it. Loopback, DHCPv6, what the
// link needs (router and neighbour discovery, MLD reports) and an IPv6 VPN
// server still go out; anything else is refused at once (a reset, an ICMP
// error: programs fall back to IPv4 instead of waiting). A table of its own; the tunnels' end,
// the service's stop and the next start delete it.

inline constexpr const char* kIpv6GuardTable = "sorvanevpnd-ipv6";

struct Ipv6GuardEntry {
  std::string device;
  // The VPN server when it is reached over IPv6 (address empty otherwise).
  AllowedServer server;
};

// The input for "nft -f -" that replaces the table; false with the reason
// for an unfit name or address.
bool Ipv6GuardRuleset(const std::vector<Ipv6GuardEntry>& entries, std::string* text, std::string* error);

class Ipv6Guard {
public:
  explicit Ipv6Guard(std::string nftPath = KillSwitch::DefaultNftPath()) : m_nft(std::move(nftPath)) {}
  ~Ipv6Guard();

  // Lines for the log.
  std::vector<std::string> RemoveLeftover();
  std::vector<std::string> Add(std::uint64_t tunnel, const Ipv6GuardEntry& entry);
  std::vector<std::string> Remove(std::uint64_t tunnel);
  std::vector<std::string> Shutdown();

private:
  std::vector<std::string> ApplyLocked();

  std::string m_nft;
  std::mutex m_mutex;
  std::map<std::uint64_t, Ipv6GuardEntry> m_entries;
  bool m_applied = false;
};

} // namespace vpnd
