/*
 * Blocks outgoing traffic outside the tunnels by turning a list of claims, one per client process,
 * into an nftables table. Claim registers a tunnel and returns a hold; the hold's calls and the
 * monitor thread change the claims under m_mutex, and ApplyLocked then saves the record, rebuilds
 * the filter from the claims and the always-on record, and loads the rules if their text changed.
 * A claim outlives its tunnels, so traffic stays blocked between retries and, through the record
 * file, across a restart of the service. It goes after a stop, a lift or a long idle time.
 */
#include "firewall/KillSwitch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "firewall/AlwaysOn.h"
#include "firewall/Nft.h"
#include "ServiceLog.h"
#include "ServiceShared.h"

namespace vpnd {

namespace {

// Makes the log's description of a filter. At most eight servers and eight API servers are named
// and the rest counted, so twelve servers read as eight addresses and "to 4 more servers".
std::string Describe(const KillSwitchFilter& filter) {
  std::string text = "traffic leaves only";
  for (const std::string& device : filter.devices) {
    text += " through " + device;
    // A device without an entry here has no DNS rule and gets no remark.
    if (auto dns = filter.dns.find(device); dns != filter.dns.end()) {
      std::string servers;
      for (const std::string& server : dns->second)
        servers += (servers.empty() ? "" : " ") + server;
      text += servers.empty() ? " (no DNS)" : " (DNS only to " + servers + ")";
    }
    text += ",";
  }
  constexpr std::size_t kNamed = 8;
  for (std::size_t i = 0; i < filter.servers.size() && i < kNamed; ++i)
    text += " to " + filter.servers[i].address + " " + (filter.servers[i].tcp ? "tcp" : "udp") + " port " +
            std::to_string(filter.servers[i].port) + " (openvpn),";
  if (filter.servers.size() > kNamed)
    text += " to " + std::to_string(filter.servers.size() - kNamed) + " more servers,";
  for (std::size_t i = 0; i < filter.apis.size() && i < kNamed; ++i)
    text += " to " + filter.apis[i].address + " tcp port " + std::to_string(filter.apis[i].port) + " (uid " +
            std::to_string(filter.apis[i].uid) + "),";
  if (filter.apis.size() > kNamed)
    text += " to " + std::to_string(filter.apis.size() - kNamed) + " more API servers,";
  return text + " on loopback and for DHCP" +
         (filter.forwardedFree ? "; forwarded traffic is left alone" : "; forwarded traffic likewise");
}

struct ProcStat {
  char state = 0;
  pid_t parent = -1;
};

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return std::nullopt;
  // The name may hold blanks and parentheses: the fields start after the last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size())
    return std::nullopt;
  ProcStat result;
  // After the last ')' come a blank, the state letter, a blank and the parent's pid: "12 (a b) S 1
  // ..." gives state 'S' at close + 2 and parent 1 at close + 4. The size check above guarantees
  // that both positions exist.
  result.state = text[close + 2];
  result.parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return result;
}

// The first IPv4 address of a name, else its first IPv6 address.
std::string Resolve(const std::string& host, std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type; it does not
  // limit what the address is used for.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return {};
  }
  std::string v4, v6;
  // The whole list is walked, because an IPv4 address that comes after an IPv6 one still wins.
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    if (a->ai_family == AF_INET && v4.empty() &&
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text))
      v4 = text;
    else if (a->ai_family == AF_INET6 && v6.empty() &&
             inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text))
      v6 = text;
  }
  freeaddrinfo(list);
  if (v4.empty() && v6.empty())
    *error = "cannot resolve " + host + ": no address";
  return v4.empty() ? v6 : v4;
}

} // namespace

// With a SOCKS proxy the machine itself connects to the proxy, and over TCP whatever the tunnel's
// own protocol is. So the proxy is what the rules must let out, and tcp counts only without one.
AllowedServer FirstHop(const engine::TunnelOptions& options, bool tcp) {
  if (options.socksProxy)
    return {options.socksProxy->first, options.socksProxy->second, true};
  return {options.remoteHost, options.remotePort, tcp};
}

// Plain DNS and DNS over TLS. The device rules in KillSwitchRuleset spell out the same two ports,
// so a change here needs one there.
bool IsDnsPort(int port) {
  return port == 53 || port == 853;
}

// Checks device names, addresses and ports on the way and writes *text only once all have passed,
// so one bad value fails the build and the caller can leave the table in force alone. Equal
// filters give equal text, which ApplyLocked relies on to skip a reload.
bool KillSwitchRuleset(const KillSwitchFilter& filter, std::string* text, std::string* error) {
  const std::string table = std::string("inet ") + kKillSwitchTable;
  std::string rules, dnsRules, forward;
  for (const std::string& device : filter.devices) {
    if (!IsSafeDeviceName(device)) {
      *error = "the device name \"" + device + "\" is not fit for a rule";
      return false;
    }
    // Forwarded packets need both directions: those going into the tunnel match oifname, the
    // replies coming out of it match iifname. The output chain sees outgoing packets alone and
    // needs just the first.
    forward += "    oifname \"" + device + "\" accept\n    iifname \"" + device + "\" accept\n";
    auto dns = filter.dns.find(device);
    // No entry means that DNS through this device is not limited to certain servers; an entry with
    // an empty list means that none is allowed, since then the drop rule stands alone.
    if (dns != filter.dns.end()) {
      // The pushed servers, each in its family; then no other DNS.
      std::vector<std::string> v4, v6;
      for (const std::string& server : dns->second) {
        bool isV6 = false;
        std::string address = CanonicalAddress(server, &isV6);
        if (address.empty() || !IsServerAddress(address)) {
          *error = "the DNS server \"" + server + "\" is not an address a server can have";
          return false;
        }
        (isV6 ? v6 : v4).push_back(address);
      }
      auto list = [](const std::vector<std::string>& addresses) {
        std::string joined;
        for (const std::string& a : addresses)
          joined += (joined.empty() ? "" : ", ") + a;
        return "{ " + joined + " }";
      };
      const std::string match = "    oifname \"" + device + "\" meta l4proto { tcp, udp } th dport { 53, 853 } ";
      if (!v4.empty())
        dnsRules += match + "ip daddr " + list(v4) + " accept\n";
      if (!v6.empty())
        dnsRules += match + "ip6 daddr " + list(v6) + " accept\n";
      // This drop is what narrows DNS: without it, a query to another server would reach the
      // device's general accept further down. With one pushed IPv4 server on tun0, ports 53 and
      // 853 are accepted to that address and dropped to every other address on tun0.
      dnsRules += match + "drop\n";
    }
    rules += "    oifname \"" + device + "\" accept\n";
  }
  // The servers in one set per family (a lookup, however many there are),
  // for root's sockets only; the API servers per user, TCP only.
  std::set<std::string> v4Servers, v6Servers, v4Apis, v6Apis;
  for (const AllowedServer& server : filter.servers) {
    bool v6 = false;
    std::string address = CanonicalAddress(server.address, &v6);
    if (address.empty()) {
      *error = "\"" + server.address + "\" is not an address";
      return false;
    }
    if (!IsServerAddress(address)) {
      *error = address + " is not an address a server can have";
      return false;
    }
    if (server.port < 1 || server.port > 65535) {
      *error = "port " + std::to_string(server.port) + " is out of range";
      return false;
    }
    (v6 ? v6Servers : v4Servers)
        .insert(address + " . " + (server.tcp ? "tcp" : "udp") + " . " + std::to_string(server.port));
  }
  for (const AllowedApi& api : filter.apis) {
    bool v6 = false;
    std::string address = CanonicalAddress(api.address, &v6);
    if (address.empty()) {
      *error = "\"" + api.address + "\" is not an address";
      return false;
    }
    if (!IsServerAddress(address)) {
      *error = address + " is not an address a server can have";
      return false;
    }
    // A DNS port is refused because the API rules stand ahead of the device DNS rules and would
    // let that user's lookups out around the tunnel.
    if (api.port < 1 || api.port > 65535 || IsDnsPort(api.port)) {
      *error = "port " + std::to_string(api.port) + " is not an API server's";
      return false;
    }
    (v6 ? v6Apis : v4Apis).insert(std::to_string(api.uid) + " . " + address + " . " + std::to_string(api.port));
  }
  auto elements = [](const std::set<std::string>& set) {
    std::string joined;
    for (const std::string& element : set)
      joined += (joined.empty() ? "" : ", ") + element;
    return "{ " + joined + " }";
  };
  std::string servers;
  // The parts of an element must come in the order of the key in the rule: address, protocol, port
  // for the servers, and uid, address, port for the API servers. A mismatch makes nft refuse the
  // whole input. A family without members gets no rule rather than one over an empty set.
  for (const auto& [family, set] : {std::pair<const char*, const std::set<std::string>*>{"ip", &v4Servers},
                                    std::pair<const char*, const std::set<std::string>*>{"ip6", &v6Servers}})
    if (!set->empty())
      servers += std::string("    meta skuid 0 ") + family + " daddr . meta l4proto . th dport " + elements(*set) +
                 " accept\n";
  for (const auto& [family, set] : {std::pair<const char*, const std::set<std::string>*>{"ip", &v4Apis},
                                    std::pair<const char*, const std::set<std::string>*>{"ip6", &v6Apis}})
    if (!set->empty())
      servers += std::string("    meta skuid . ") + family + " daddr . tcp dport " + elements(*set) + " accept\n";
  // No "ct state established": a connection opened before must not go on
  // outside the tunnel. The servers come before the DNS rules (a VPN server
  // may listen on port 53; only openvpn reaches it), the DNS rules before
  // the devices.
  *text = "table " + table + "\ndelete table " + table + "\ntable " + table +
          " {\n"
          "  chain output {\n"
          "    type filter hook output priority filter; policy drop;\n"
          "    oifname \"lo\" accept\n" +
          servers + dnsRules + rules +
          // DHCP keeps the link's address: v4 client to server, v6 client to
          // server, and what IPv6 needs to find its router and neighbours
          // (the solicited-node groups are joined by MLD reports).
          "    meta nfproto ipv4 udp sport 68 udp dport 67 accept\n"
          "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n"
          "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld2-listener-report } "
          "accept\n"
          "  }\n";
  // What the machine routes for others (containers, virtual machines) goes
  // out through the tunnels and comes back from them, nowhere else.
  if (!filter.forwardedFree)
    *text += "  chain forward {\n"
             "    type filter hook forward priority filter; policy drop;\n" +
             forward + "  }\n";
  *text += "}\n";
  return true;
}

// Has the same head as the ruleset, but no new table after it. Naming the table first keeps the
// delete valid when the table is already gone.
std::string KillSwitchRemoval() {
  const std::string table = std::string("inet ") + kKillSwitchTable;
  return "table " + table + "\ndelete table " + table + "\n";
}

// -- claims -------------------------------------------------------------

bool KillSwitchClaims::Claim::AnyRunning() const {
  // Also false for a claim without tunnels, so Blocking, Lift and Expire treat such a claim like
  // one whose tunnels have all ended.
  return std::any_of(tunnels.begin(), tunnels.end(), [](const Tunnel& t) { return t.running; });
}

// Finds or makes the owner's claim and adds a running tunnel with a fresh id. Clearing held and
// stoppedAt undoes a stop in progress, so a switch of location (a stop, then a request within
// kStopGrace) keeps one claim and never opens traffic in between. Several tunnels of one process
// share the claim and are told apart by id.
KillSwitchClaims::TunnelId KillSwitchClaims::Add(const ClaimOwner& owner, uid_t uid, const std::string& host,
                                                 const AllowedServer& server, KillSwitchClock::time_point now) {
  // The user's client is back and wants a tunnel: what was held for the
  // user is its to replace.
  std::erase_if(m_claims, [&](const Claim& c) { return c.held && Mine(c, uid) && !c.AnyRunning(); });
  // Searched for after the erase above, which can move elements and spoil an iterator taken
  // earlier; for the same reason it is taken anew after push_back.
  auto claim = std::find_if(m_claims.begin(), m_claims.end(), [&](const Claim& c) { return c.owner == owner; });
  if (claim == m_claims.end()) {
    Claim fresh;
    fresh.owner = owner;
    fresh.uid = uid;
    fresh.lastActivity = now;
    m_claims.push_back(fresh);
    claim = m_claims.end() - 1;
  }
  claim->held = false;
  claim->stoppedAt.reset();
  claim->uid = uid;
  // Tunnels that ended are replaced here, so the list does not grow with each retry.
  std::erase_if(claim->tunnels, [](const Tunnel& t) { return !t.running; });
  Tunnel tunnel;
  tunnel.id = m_next++;
  tunnel.server = server;
  claim->tunnels.push_back(tunnel);
  // The claim remembers what a name stood for, so that a retry needs no lookup at a time when the
  // table blocks DNS. A host given as an address needs no such entry.
  if (host != server.address)
    claim->addresses[host] = server.address;
  claim->lastActivity = now;
  return tunnel.id;
}

// Looks in the owner's own claim alone: a name resolved for one client does not decide where
// another one connects.
std::optional<std::string> KillSwitchClaims::KnownAddress(const ClaimOwner& owner, const std::string& host) const {
  for (const Claim& claim : m_claims)
    if (claim.owner == owner)
      if (auto it = claim.addresses.find(host); it != claim.addresses.end())
        return it->second;
  return std::nullopt;
}

// Both pointers lead into m_claims and hold only until a claim or tunnel is added or erased.
// *found is left untouched when the id is unknown.
KillSwitchClaims::Claim* KillSwitchClaims::Find(TunnelId id, Tunnel** found) {
  for (Claim& claim : m_claims)
    for (Tunnel& tunnel : claim.tunnels)
      if (tunnel.id == id) {
        *found = &tunnel;
        return &claim;
      }
  return nullptr;
}

void KillSwitchClaims::SetDevice(TunnelId id, const std::string& device,
                                 std::optional<std::vector<std::string>> dns) {
  Tunnel* tunnel = nullptr;
  // A tunnel that has ended ignores a late call, so its device does not come back into the rules.
  // An unfit name is dropped here, because in KillSwitchRuleset it would fail the rules of every
  // claim.
  if (Find(id, &tunnel) && tunnel->running && IsSafeDeviceName(device)) {
    tunnel->device = device;
    tunnel->dns = std::move(dns);
  }
}

void KillSwitchClaims::SetDns(TunnelId id, const std::vector<std::string>& servers) {
  Tunnel* tunnel = nullptr;
  if (Find(id, &tunnel) && tunnel->running) {
    // Only addresses reach the rules; anything else pushed is left out.
    std::vector<std::string> kept;
    for (const std::string& server : servers) {
      bool v6 = false;
      if (std::string address = CanonicalAddress(server, &v6); !address.empty() && IsServerAddress(address))
        kept.push_back(address);
    }
    // When no server was fit, the list is set but empty, and the device gets the drop rule alone:
    // no DNS rather than unlimited DNS.
    tunnel->dns = std::move(kept);
  }
}

// The setting belongs to the claim, so the latest tunnel of a process decides for all of that
// process's tunnels.
void KillSwitchClaims::SetForwardedFree(TunnelId id, bool free) {
  Tunnel* tunnel = nullptr;
  if (Claim* claim = Find(id, &tunnel))
    claim->forwardedFree = free;
}

// Ends the tunnel but keeps the claim, and so the block. The device is cleared because Filter
// accepts traffic on each device still named, and another interface could later take the same
// name. The new lastActivity starts the idle time that Expire measures.
void KillSwitchClaims::Ended(TunnelId id, KillSwitchClock::time_point now) {
  Tunnel* tunnel = nullptr;
  if (Claim* claim = Find(id, &tunnel)) {
    tunnel->running = false;
    tunnel->device.clear();
    claim->lastActivity = now;
  }
}

// True when the last running tunnel of a living owner stopped and the claim now waits to be
// released. False for an unknown id, for an owner that is gone, and while other tunnels of the
// claim still run.
bool KillSwitchClaims::Stopped(TunnelId id, bool ownerAlive, KillSwitchClock::time_point now) {
  Tunnel* tunnel = nullptr;
  Claim* claim = Find(id, &tunnel);
  if (!claim)
    return false;
  if (!ownerAlive) {
    // An engine that stops after its client died follows the client's end;
    // nobody chose to go without the tunnel.
    tunnel->running = false;
    tunnel->device.clear();
    claim->held = true;
    return false;
  }
  tunnel->running = false;
  tunnel->device.clear();
  // Another tunnel of the same process still needs the block, so just this tunnel goes and no
  // release is started.
  if (claim->AnyRunning()) {
    std::erase_if(claim->tunnels, [id](const Tunnel& t) { return t.id == id; });
    return false;
  }
  // Going, after a moment in which the owner's next request (a switch of
  // location is a stop and a new request) takes it up again.
  claim->stoppedAt = now;
  return true;
}

// Looks at each claim and returns those that changed: released ones with a last field of false,
// newly held ones with true. The order of the checks matters: a stop is looked at before a dead
// owner, so a client that stops and then quits frees the traffic, while one that dies without a
// stop leaves it blocked.
std::vector<KillSwitchClaims::Released> KillSwitchClaims::Expire(
    KillSwitchClock::time_point now, const std::function<bool(const ClaimOwner&)>& alive) {
  std::vector<Released> released;
  std::erase_if(m_claims, [&](Claim& claim) {
    // Time does not end a held claim; it waits for the user's client to ask for a tunnel again or
    // for a lift.
    if (claim.held)
      return false;
    if (claim.stoppedAt) {
      // The user's stop: it ends when the moment for a next request is over,
      // or at once when the owner ends (a quit).
      const bool ownerGone = !alive(claim.owner);
      if (!ownerGone && now - *claim.stoppedAt < kStopGrace)
        return false;
      released.push_back({claim.owner,
                          ownerGone ? "the process that wanted the tunnel (pid " + std::to_string(claim.owner.pid) +
                                          ") ended after its stop"
                                    : "the engine asked to stop and no new request came",
                          false});
      return true;
    }
    if (!alive(claim.owner)) {
      // Marking the claim instead of removing it keeps traffic blocked after a client crashes. It
      // is reported once, since the next call returns at the check for held.
      claim.held = true;
      released.push_back({claim.owner,
                          "the process that wanted the tunnel (pid " + std::to_string(claim.owner.pid) +
                              ") is gone without a stop: traffic stays blocked for its user",
                          true});
      return false;
    }
    // A running tunnel keeps its claim however long ago the last activity was. Without one, the
    // time counts from the last request or end, or from the restore for a claim read back from the
    // record.
    if (claim.AnyRunning() || now - claim.lastActivity < kIdle)
      return false;
    released.push_back({claim.owner,
                        "no tunnel of pid " + std::to_string(claim.owner.pid) + " ran for " +
                            std::to_string(kIdle.count()) + " s",
                        false});
    return true;
  });
  return released;
}

// One claim without a running tunnel is enough, even if another claim of the same user has one.
bool KillSwitchClaims::Blocking(uid_t uid) const {
  return std::any_of(m_claims.begin(), m_claims.end(),
                     [&](const Claim& c) { return Mine(c, uid) && !c.AnyRunning(); });
}

// A claim with a running tunnel is kept, so a lift does not open a way around a tunnel that is up.
// The count tells the caller whether the rules need renewing.
int KillSwitchClaims::Lift(uid_t uid) {
  return static_cast<int>(
      std::erase_if(m_claims, [&](const Claim& c) { return Mine(c, uid) && !c.AnyRunning(); }));
}

// Unlike Users, this keeps kUnknownUser in the list, so a restored claim whose user is not known
// shows up as well. The set gives each user once, in order.
std::vector<uid_t> KillSwitchClaims::BlockingUsers() const {
  std::set<uid_t> users;
  for (const Claim& claim : m_claims)
    if (!claim.AnyRunning())
      users.insert(claim.uid);
  return {users.begin(), users.end()};
}

// Takes claims whoever their user is, unknown ones too, but spares running tunnels as Lift does.
int KillSwitchClaims::LiftAll() {
  return static_cast<int>(std::erase_if(m_claims, [](const Claim& c) { return !c.AnyRunning(); }));
}

// Stands for a block whose claims cannot be read back. Held keeps Expire from asking after an
// owner it does not have, and without a tunnel it counts as blocking and can be lifted.
void KillSwitchClaims::HoldUnknown(KillSwitchClock::time_point now) {
  Claim claim;
  claim.held = true;
  claim.lastActivity = now;
  m_claims.push_back(claim);
}

// One line per fact, words apart by blanks (no value holds one: addresses,
// numbers, a start time, host names as the service resolved them):
//   claim <pid> <start time> <uid> <held 0|1> <forwarded traffic left alone 0|1>
//   server <address> <port>
//   name <host> <address>
std::string KillSwitchClaims::Save() const {
  // Restore compares this line exactly, so a change of the format needs a new number in both
  // places.
  std::string text = "sorvanevpnd kill switch 1\n";
  for (const Claim& claim : m_claims) {
    // An empty start time is written as "-", because Restore splits at blanks and a missing word
    // would shift the fields behind it. The unknown user is written as -1. A held claim of pid 42
    // and uid 1000 without a start time reads "claim 42 - 1000 1 0".
    text += "claim " + std::to_string(claim.owner.pid) + " " +
            (claim.owner.startTime.empty() ? "-" : claim.owner.startTime) + " " +
            std::to_string(static_cast<long long>(claim.uid == kUnknownUser ? -1 : static_cast<long long>(claim.uid))) +
            " " + (claim.held ? "1" : "0") + " " + (claim.forwardedFree ? "1" : "0") + "\n";
    std::set<AllowedServer> servers;
    for (const Tunnel& tunnel : claim.tunnels)
      servers.insert(tunnel.server);
    // The protocol is left out: restored tunnels are not running, and Filter lets out the servers
    // of running tunnels alone.
    for (const AllowedServer& server : servers)
      text += "server " + server.address + " " + std::to_string(server.port) + "\n";
    // A host with a blank or a line break in it is skipped, since it would be read back as other
    // words or lines.
    for (const auto& [host, address] : claim.addresses)
      if (host.find_first_of(" \n") == std::string::npos)
        text += "name " + host + " " + address + "\n";
  }
  return text;
}

// Reads into a local list and moves it over at the end, so a malformed line leaves m_claims as it
// was. Server and name lines belong to the claim line above them; one ahead of the first claim is
// refused, as is an unknown word. Blank lines are skipped.
bool KillSwitchClaims::Restore(const std::string& text, KillSwitchClock::time_point now) {
  std::vector<Claim> claims;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "sorvanevpnd kill switch 1")
    return false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "claim") {
      long long pid = 0, uid = 0;
      int held = 0;
      std::string start;
      int forwardedFree = 0;
      if (!(words >> pid >> start >> uid >> held >> forwardedFree))
        return false;
      Claim claim;
      claim.owner.pid = static_cast<pid_t>(pid);
      claim.owner.startTime = start == "-" ? "" : start;
      claim.uid = uid < 0 ? kUnknownUser : static_cast<uid_t>(uid);
      claim.held = held != 0;
      claim.forwardedFree = forwardedFree != 0;
      // The record holds no times, so the idle time starts anew and a client has the full kIdle
      // after a restart to come back.
      claim.lastActivity = now;
      claims.push_back(std::move(claim));
    } else if (kind == "server" && !claims.empty()) {
      Tunnel tunnel;
      bool v6 = false;
      if (!(words >> tunnel.server.address >> tunnel.server.port) ||
          CanonicalAddress(tunnel.server.address, &v6).empty() || tunnel.server.port < 1 ||
          tunnel.server.port > 65535)
        return false;
      // The tunnels ended with the service that ran them.
      tunnel.id = m_next++;
      tunnel.running = false;
      claims.back().tunnels.push_back(tunnel);
    } else if (kind == "name" && !claims.empty()) {
      std::string host, address;
      if (!(words >> host >> address))
        return false;
      claims.back().addresses[host] = address;
    } else if (!kind.empty()) {
      return false;
    }
  }
  m_claims = std::move(claims);
  return true;
}

// Merges the claims into one filter. The sets drop duplicates and fix the order, so that unchanged
// claims lead to unchanged rules text.
KillSwitchFilter KillSwitchClaims::Filter() const {
  std::set<AllowedServer> servers;
  std::set<std::string> devices;
  KillSwitchFilter filter;
  // Every claim has to agree: with settings of true, true and false, forwarded traffic is blocked.
  // Without claims the value is false, which FilterLocked allows for.
  filter.forwardedFree = !m_claims.empty();
  for (const Claim& claim : m_claims) {
    filter.forwardedFree = filter.forwardedFree && claim.forwardedFree;
    for (const Tunnel& tunnel : claim.tunnels) {
      // An ended tunnel may keep its server in the claim for the record, but the server is closed
      // here until the next request.
      if (tunnel.running)
        servers.insert(tunnel.server);
      if (!tunnel.device.empty()) {
        devices.insert(tunnel.device);
        if (tunnel.dns)
          filter.dns[tunnel.device] = *tunnel.dns;
      }
    }
  }
  filter.servers.assign(servers.begin(), servers.end());
  filter.devices.assign(devices.begin(), devices.end());
  return filter;
}

// kUnknownUser is left out, as FilterLocked uses the list to look up what each user's client
// named.
std::vector<uid_t> KillSwitchClaims::Users() const {
  std::set<uid_t> users;
  for (const Claim& claim : m_claims)
    if (claim.uid != kUnknownUser)
      users.insert(claim.uid);
  return {users.begin(), users.end()};
}

// -- processes ----------------------------------------------------------

pid_t ParentPid(pid_t pid) {
  auto stat = ReadProcStat(pid);
  // A zombie still has its proc entry but runs no more, so it counts as gone, like a missing
  // process.
  return stat && stat->state != 'Z' ? stat->parent : -1;
}

// Pids are used again: the start time tells the process that made the claim from a later one with
// the same number.
bool ProcessRuns(const ClaimOwner& owner) {
  auto stat = ReadProcStat(owner.pid);
  return stat && stat->state != 'Z' && ProcessStartTime(owner.pid) == owner.startTime;
}

// -- the service's kill switch -------------------------------------------

KillSwitchHold::~KillSwitchHold() {
  // Without an earlier Stopped the tunnel merely broke off, so it is marked as ended while the
  // claim goes on blocking.
  if (m_done)
    return;
  // The lines are collected under the lock and handed to m_note after it is released, so a
  // callback that is slow or calls into the switch again does not hold up or deadlock it.
  std::vector<std::string> lines;
  {
    std::lock_guard lock(m_switch.m_mutex);
    m_switch.m_claims.Ended(m_id, KillSwitchClock::now());
    lines = m_switch.ApplyLocked("the tunnel ended; the claim stays for a retry");
  }
  m_switch.m_wake.notify_all();
  for (const std::string& line : lines)
    m_note(line);
}

void KillSwitchHold::Device(const std::string& device, std::optional<std::vector<std::string>> dns) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(m_switch.m_mutex);
    m_switch.m_claims.SetDevice(m_id, device, std::move(dns));
    lines = m_switch.ApplyLocked("openvpn opened " + device);
  }
  for (const std::string& line : lines)
    m_note(line);
}

// Until this call the device has the DNS limit, if any, that Device gave it.
void KillSwitchHold::Dns(const std::vector<std::string>& servers) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(m_switch.m_mutex);
    m_switch.m_claims.SetDns(m_id, servers);
    lines = m_switch.ApplyLocked("the tunnel's DNS servers are known");
  }
  for (const std::string& line : lines)
    m_note(line);
}

void KillSwitchHold::Stopped() {
  if (m_done)
    return;
  // Set first, so that the destructor does not end the same tunnel again and word it as a retry.
  m_done = true;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(m_switch.m_mutex);
    auto owner = m_switch.m_owners.find(m_id);
    // Tells a stop that the user's client asked for from an engine that outlived its client; the
    // first leads to a release, the second to a held claim. An id without a known owner counts as
    // alive.
    bool alive = owner == m_switch.m_owners.end() || ProcessRuns(owner->second);
    bool released = m_switch.m_claims.Stopped(m_id, alive, KillSwitchClock::now());
    m_switch.m_owners.erase(m_id);
    lines = m_switch.ApplyLocked(released ? "the engine asked to stop; the claim goes unless a new request comes"
                                 : alive  ? "the engine asked to stop this tunnel"
                                          : "the engine stopped after the process that wanted the tunnel was gone; "
                                            "traffic stays blocked for its user");
  }
  for (const std::string& line : lines)
    m_note(line);
}

// The second path is returned unchecked; if nft cannot be run from there, ApplyLocked says so in
// its lines.
std::string KillSwitch::DefaultNftPath() {
  return access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : "/sbin/nft";
}

KillSwitch::KillSwitch(std::string recordPath, std::string nftPath)
    : m_nft(std::move(nftPath)), m_recordPath(std::move(recordPath)), m_alwaysOn(std::make_unique<AlwaysOnRecord>()) {
  // Started in the body, when all members have been constructed. Monitor takes m_mutex first and
  // sleeps until there is a claim.
  m_thread = std::thread([this] { Monitor(); });
}

KillSwitch::~KillSwitch() {
  Shutdown();
}

// Decides what a table found at start means. With a usable record its claims go on; without one it
// is either the always-on table or held for an unknown user. LoadAlwaysOn has to run before this,
// as the always-on state picks the branch.
std::vector<std::string> KillSwitch::TakeOverLeftover() {
  std::lock_guard lock(m_mutex);
  NftResult listed = RunNft(m_nft, {"list", "table", "inet", kKillSwitchTable}, {});
  // Read before any ApplyLocked, whose SaveLocked would replace or delete the file.
  std::string record;
  {
    std::ifstream in(m_recordPath);
    std::ostringstream text;
    text << in.rdbuf();
    record = text.str();
  }
  if (!listed.ran || listed.status != 0) {
    // No table was found, so the claims of an old record block nothing any more, as after a
    // reboot, and are not taken up again.
    unlink(m_recordPath.c_str());
    if (m_alwaysOn->enabled)
      ApplyLocked("the VPN is always required");
    return {};
  }
  std::vector<std::string> lines;
  if (m_claims.Restore(record, KillSwitchClock::now()) && !m_claims.Empty()) {
    lines.push_back("kill switch: took over the claims the last run left; traffic stays blocked until their "
                    "clients connect again, give up or lift it");
  } else if (m_alwaysOn->enabled) {
    m_claims = KillSwitchClaims();
    lines.push_back("kill switch: the table left at start is the machine's rule to always require the VPN");
  } else {
    m_claims = KillSwitchClaims();
    m_claims.HoldUnknown(KillSwitchClock::now());
    lines.push_back("kill switch: a table the last run left has no record of its claims; traffic stays blocked "
                    "until a user's client connects or lifts it");
  }
  // The table in force is brought in line at once (devices of the last run
  // are gone).
  for (const std::string& line : lines)
    ServiceLog(line);
  // No ruleset equals this text, so ApplyLocked neither skips the load as unchanged nor takes the
  // table to be absent.
  m_applied = "?";
  ApplyLocked("taken over at start");
  m_wake.notify_all();
  // The lines are already in the log, so none are handed back.
  return {};
}

// The user's own block comes first because Lift can end it; Lift does not touch the always-on
// state.
KillSwitch::BlockState KillSwitch::State(uid_t uid) {
  std::lock_guard lock(m_mutex);
  if (m_claims.Blocking(uid))
    return BlockState::Blocking;
  return m_alwaysOn->enabled ? BlockState::AlwaysOn : BlockState::Open;
}

std::vector<std::string> KillSwitch::LoadAlwaysOn(const std::string& path) {
  std::lock_guard lock(m_mutex);
  // Kept even if the load fails, so that a later SetAlwaysOn can write a good record over the
  // damaged one.
  m_alwaysOnPath = path;
  std::string error;
  if (!vpnd::LoadAlwaysOn(path, m_alwaysOn.get(), &error)) {
    *m_alwaysOn = AlwaysOnRecord();
    // An unreadable record counts as on, and the fresh one names no API server, so the failure
    // leaves traffic blocked rather than open. The rules themselves come with the next
    // ApplyLocked.
    m_alwaysOn->enabled = true;
    return {"always require the VPN: " + error + "; taken as on with no server let out until an administrator "
            "turns it off or on again"};
  }
  if (!m_alwaysOn->enabled)
    return {};
  return {"always require the VPN: on; " + std::to_string(m_alwaysOn->Apis(m_apiHosts).size()) +
          " API servers of the users' clients are let out (each for its user) while no tunnel runs"};
}

// Loads no rules by itself; the list counts from the next ApplyLocked on. It should be set before
// LoadAlwaysOn, whose message counts the API servers it allows.
void KillSwitch::SetApiHosts(std::vector<std::string> hosts) {
  std::lock_guard lock(m_mutex);
  m_apiHosts = std::move(hosts);
}

bool KillSwitch::AlwaysOnEnabled() {
  std::lock_guard lock(m_mutex);
  return m_alwaysOn->enabled;
}

// Works on a copy and saves it before memory changes, so if the file cannot be written the old
// choice stays in force. The users' lists stay in the record when it is turned off. True means
// that the choice is recorded; whether nft took the rules is told in lines.
bool KillSwitch::SetAlwaysOn(bool on, bool forwardedFree, std::vector<std::string>* lines, std::string* error) {
  {
    std::lock_guard lock(m_mutex);
    AlwaysOnRecord changed = *m_alwaysOn;
    changed.enabled = on;
    changed.forwardedFree = on && forwardedFree;
    if (m_alwaysOnPath.empty()) {
      *error = "the service keeps no record of it";
      return false;
    }
    if (!SaveAlwaysOn(m_alwaysOnPath, changed, error))
      return false;
    *m_alwaysOn = std::move(changed);
    *lines = ApplyLocked(on ? "the VPN is always required" : "the VPN is no longer always required");
  }
  m_wake.notify_all();
  return true;
}

bool KillSwitch::AllowForAlwaysOn(uid_t uid, const std::vector<engine::AllowEntry>& list,
                                  std::vector<std::string>* lines, std::string* error) {
  // Names are resolved before the lock is taken (a slow resolver must not
  // hold up the tunnels), within a budget: past it a name keeps what it had.
  std::vector<std::string> apiHosts;
  {
    std::lock_guard lock(m_mutex);
    apiHosts = m_apiHosts;
  }
  std::map<std::string, std::vector<std::string>> resolved;
  // Looked at before each lookup, not during one: a lookup begun after nine seconds still runs to
  // its end, and the names after it get empty lists.
  const auto deadline = KillSwitchClock::now() + std::chrono::seconds(10);
  for (const engine::AllowEntry& entry : list) {
    // A name listed with several ports is looked up once, and an API host that is not allowed is
    // not looked up at all.
    if (IsIpAddress(entry.host) || resolved.count(entry.host) ||
        (entry.kind == engine::AllowEntry::Kind::Api && !IsAllowedApi(entry.host, entry.port, apiHosts)))
      continue;
    resolved[entry.host] = KillSwitchClock::now() < deadline ? ResolveAddresses(entry.host) : std::vector<std::string>{};
  }
  // The state may have changed while the lock was free, so the copy is made now and checked
  // against the current m_apiHosts. A host allowed since then has no lookup result, and
  // resolved[host] gives an empty list for it.
  std::lock_guard lock(m_mutex);
  AlwaysOnRecord changed = *m_alwaysOn;
  if (!changed.SetUserList(uid, list, [&resolved](const std::string& host) { return resolved[host]; }, m_apiHosts,
                           lines, error))
    return false;
  // A client that sends the same list again causes neither a disk write nor new rules.
  if (changed.Save() == m_alwaysOn->Save())
    return true;
  if (!m_alwaysOnPath.empty() && !SaveAlwaysOn(m_alwaysOnPath, changed, error))
    return false;
  *m_alwaysOn = std::move(changed);
  // The lists also serve blocked users while always-on is off, hence the test for claims. With
  // neither there is no table to renew.
  if (m_alwaysOn->enabled || !m_claims.Empty())
    for (const std::string& line : ApplyLocked("a client named the servers it must reach"))
      lines->push_back(line);
  return true;
}

std::vector<std::string> KillSwitch::Lift(uid_t uid) {
  std::lock_guard lock(m_mutex);
  int lifted = m_claims.Lift(uid);
  // Also the answer while the user's tunnels are running, as Lift spares those claims.
  if (lifted == 0)
    return {"kill switch: nothing blocks traffic for this user"};
  return ApplyLocked("the user lifted the block");
}

std::vector<uid_t> KillSwitch::BlockingUsers() {
  std::lock_guard lock(m_mutex);
  return m_claims.BlockingUsers();
}

std::vector<std::string> KillSwitch::LiftAll() {
  std::lock_guard lock(m_mutex);
  int lifted = m_claims.LiftAll();
  if (lifted == 0)
    return {"kill switch: no user's block holds traffic"};
  return ApplyLocked("an administrator lifted every user's block");
}

void KillSwitch::SaveLocked() {
  if (m_recordPath.empty())
    return;
  // No claims means no file, so the next start finds nothing stale to restore.
  if (m_claims.Empty()) {
    unlink(m_recordPath.c_str());
    return;
  }
  // The text goes to a second file that is renamed over the record, so a crash leaves either the
  // old record or the new one, not half of one. A failure is logged and does not keep the caller
  // from loading the rules.
  std::string temporary = m_recordPath + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ServiceLog("kill switch: cannot write its record " + temporary + ": " + std::strerror(errno));
    return;
  }
  std::string text = m_claims.Save();
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The calls stand before "&& ok" so that they run even after a failed write; otherwise the
  // descriptor would stay open.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), m_recordPath.c_str()) != 0) {
    ServiceLog("kill switch: cannot write its record " + m_recordPath + ": " + std::strerror(errno));
    unlink(temporary.c_str());
  }
}

// Finds the owner and the server's address, adds the claim and loads the rules before it returns.
// The host in options is replaced by the address, so openvpn connects to exactly what was let out
// and needs no DNS. Null with *error set when the owner is gone or there is no usable address; nft
// refusing the rules does not fail the call but is told through note.
std::unique_ptr<KillSwitchHold> KillSwitch::Claim(pid_t enginePid, uid_t uid, engine::TunnelOptions& options,
                                                  bool tcp, const KillSwitchHold::Note& note, std::string* error) {
  // The owner is the engine's parent as the kernel knows it, never what the
  // engine says. An engine whose parent is already gone is its own owner.
  ClaimOwner owner;
  pid_t parent = ParentPid(enginePid);
  owner.pid = parent > 1 ? parent : enginePid;
  owner.startTime = ProcessStartTime(owner.pid);
  // Without a start time ProcessRuns could not tell the owner from a later process with the same
  // pid.
  if (parent < 0 || owner.startTime.empty()) {
    *error = "the process that wants the tunnel is gone";
    return nullptr;
  }
  const AllowedServer hop = FirstHop(options, tcp);
  const std::string& host = hop.address;
  const int port = hop.port;
  std::string address;
  if (IsIpAddress(host)) {
    address = host;
  } else {
    {
      std::lock_guard lock(m_mutex);
      // What this owner's claim or the always-on record knows comes before a lookup, because a
      // retry happens while the table may be blocking DNS.
      address = m_claims.KnownAddress(owner, host).value_or("");
      // While the VPN is always required, DNS outside a tunnel is blocked:
      // the address the record resolved earlier.
      if (address.empty() && m_alwaysOn->enabled)
        address = m_alwaysOn->KnownAddress(uid, host).value_or("");
    }
    if (address.empty()) {
      // Done without the lock, as getaddrinfo can take many seconds and the other tunnels must go
      // on.
      address = Resolve(host, error);
      if (address.empty())
        return nullptr;
    }
    note("kill switch: " + host + " is " + address + "; openvpn is given the address");
  }
  if (!IsServerAddress(address)) {
    *error = host + " (" + address + ") is not an address a server can have";
    return nullptr;
  }
  std::vector<std::string> lines;
  KillSwitchClaims::TunnelId id;
  {
    std::lock_guard lock(m_mutex);
    // The claim, its setting and its owner are entered and applied under one lock, so the monitor
    // does not see a claim that is half set up.
    id = m_claims.Add(owner, uid, host, {address, port, hop.tcp}, KillSwitchClock::now());
    m_claims.SetForwardedFree(id, options.forwardedTrafficFree);
    m_owners[id] = owner;
    lines = ApplyLocked("pid " + std::to_string(owner.pid) + " wants a tunnel");
  }
  m_wake.notify_all();
  (options.socksProxy ? options.socksProxy->first : options.remoteHost) = address;
  for (const std::string& line : lines)
    note(line);
  // From here on the hold stands for the tunnel. It works on this object's mutex and claims, so
  // the switch has to outlive it.
  return std::make_unique<KillSwitchHold>(*this, id, note);
}

// Brings the record and then the kernel's table in line with the claims; the caller holds m_mutex.
// m_applied is the text nft last accepted and is empty when there is no table. No lines in return
// means that nothing had to change.
std::vector<std::string> KillSwitch::ApplyLocked(const std::string& why) {
  std::string text, error;
  std::vector<std::string> lines;
  // Once Shutdown has begun the rules stay as they are, so holds destroyed during the stop do not
  // alter the table.
  if (m_stopping)
    return lines;
  // Saved ahead of the early returns, because a claim can change, by becoming held for instance,
  // without any change in the rules. It also precedes nft, so that a table is not loaded before
  // its record is written.
  SaveLocked();
  const KillSwitchFilter filter = FilterLocked();
  if (m_claims.Empty() && !m_alwaysOn->enabled) {
    if (m_applied.empty())
      return lines;
    text = KillSwitchRemoval();
  } else {
    // When the rules cannot be built, text stays empty, nft is not run and the earlier table
    // remains.
    if (!KillSwitchRuleset(filter, &text, &error)) {
      lines.push_back("kill switch: the rules were not changed: " + error);
    } else if (text == m_applied) {
      return lines;
    }
  }
  if (!text.empty()) {
    // On a failure m_applied keeps its old value, so the next call tries again instead of taking
    // the new rules as loaded.
    NftResult result = RunNft(m_nft, {"-f", "-"}, text);
    if (!result.ran)
      lines.push_back("kill switch: cannot run " + m_nft + ": traffic is NOT blocked outside the tunnel");
    else if (result.status != 0)
      lines.push_back("kill switch: nft refused the rules (" + OneLine(result.output) +
                      "): traffic is NOT blocked outside the tunnel");
    else if (m_claims.Empty() && !m_alwaysOn->enabled) {
      m_applied.clear();
      lines.push_back("kill switch off (" + why + "): the table is deleted, traffic flows freely");
    } else {
      m_applied = text;
      lines.push_back("kill switch on (" + why + "): " + Describe(filter));
    }
  }
  for (const std::string& line : lines)
    ServiceLog(line);
  return lines;
}


KillSwitchFilter KillSwitch::FilterLocked() const {
  KillSwitchFilter filter = m_claims.Filter();
  // A user whose traffic is blocked can still sign in: the API servers
  // their client named, for their processes alone.
  std::set<AllowedApi> apis;
  // Applies with always-on off as well; the set joins these with the always-on list below without
  // doubles.
  for (uid_t uid : m_claims.Users())
    for (const AllowedApi& api : m_alwaysOn->ApiFor(uid, m_apiHosts))
      apis.insert(api);
  if (m_alwaysOn->enabled)
    for (const AllowedApi& api : m_alwaysOn->Apis(m_apiHosts))
      apis.insert(api);
  filter.apis.assign(apis.begin(), apis.end());
  if (!m_alwaysOn->enabled)
    return filter;
  // Claims and record must both leave forwarded traffic alone. If the record says true and a claim
  // false, it is blocked; with no claims the record decides by itself, as Filter returns false for
  // an empty list.
  filter.forwardedFree = (m_claims.Empty() || filter.forwardedFree) && m_alwaysOn->forwardedFree;
  return filter;
}

void KillSwitch::Monitor() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    // Without claims nothing can expire, so the thread sleeps until it is woken. With claims it
    // looks once a second, since nothing here announces the end of a client process; a release can
    // therefore come about a second late. The wait gives up the lock meanwhile.
    if (m_claims.Empty())
      m_wake.wait(lock);
    else
      m_wake.wait_for(lock, std::chrono::seconds(1));
    if (m_stopping)
      break;
    std::vector<KillSwitchClaims::Released> released = m_claims.Expire(KillSwitchClock::now(), ProcessRuns);
    if (released.empty())
      continue;
    std::string why;
    for (const auto& r : released)
      why += (why.empty() ? "" : "; ") + r.reason;
    std::vector<std::string> lines = ApplyLocked(why);
    // A held claim changes no rule: its record and the log still say so.
    if (lines.empty())
      ServiceLog("kill switch stays on: " + why);
  }
}

std::vector<std::string> KillSwitch::Shutdown() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(m_mutex);
    // A second call, such as the destructor's after an explicit Shutdown, ends here.
    if (m_stopping)
      return lines;
    m_stopping = true;
  }
  // The lock is released before the join: Monitor needs it to wake up and see m_stopping, so
  // joining while holding it would never end.
  m_wake.notify_all();
  if (m_thread.joinable())
    m_thread.join();
  std::lock_guard lock(m_mutex);
  // Nothing is deleted here: the table stays in the kernel when the process ends, and the lines
  // only say why.
  if (!m_applied.empty() && m_alwaysOn->enabled) {
    lines.push_back("the VPN is always required: the table stays while the service is stopped");
  } else if (!m_applied.empty() && !m_claims.Empty()) {
    // The tunnels ended with the service (their connections are done); their
    // claims did not: the table and the record stay for the next start (a
    // restart, an upgrade), which takes them over.
    SaveLocked();
    lines.push_back("kill switch stays on while the service is stopped: the next start takes it over");
  }
  return lines;
}

} // namespace vpnd
