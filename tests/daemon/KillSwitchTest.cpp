/*
 * Checks the nft text that the firewall code builds and the bookkeeping of who holds a block and
 * until when. Ruleset cases pass a filter through the generator, compare the chain's lines with
 * literal expectations and, where root and nft are at hand, give the same text to nft for a check.
 * Claim cases drive one KillSwitchClaims with times counted from a fixed start and a set of pids
 * taken for dead, so they need no sleeping. Always-on cases fill a record through a fake resolver,
 * save and restore it, and turn it into a filter for the same generator.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

// The cases give a filter its servers and devices and leave the rest as it
// starts.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "firewall/AlwaysOn.h"
#include "firewall/Ipv6Guard.h"
#include "firewall/KillSwitch.h"
#include "platform/ServiceHosts.h"
#include "ServiceShared.h"

using vpnd::AllowedServer;
using vpnd::ClaimOwner;
using vpnd::KillSwitchClaims;
using vpnd::KillSwitchFilter;
using vpnd::KillSwitchRuleset;
using namespace std::chrono_literals;

namespace {

// The claims take the time as an argument, so kStart + 31s stands for half a minute later and no
// test depends on the real clock.
const vpnd::KillSwitchClock::time_point kStart{};

// The rule lines of a chain ("output" or "forward") of a ruleset, in order.
std::vector<std::string> RuleLines(const std::string& text, const std::string& chain = "output") {
  // Works on the text alone: finds the chain's opening line, skips to the end of its policy line,
  // then collects lines up to the closing brace.
  std::vector<std::string> lines;
  size_t start = text.find("  chain " + chain + " {\n");
  // A missing chain gives an empty list, which shows up as a mismatch in the caller's comparison.
  if (start == std::string::npos)
    return lines;
  // The hook and its policy share one line. Skipping it makes the list start with the first rule.
  start = text.find("policy", start);
  start = text.find('\n', start) + 1;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    // Two spaces and a brace close the chain. Braces of a set stand inside a longer line, so they
    // do not end the loop.
    if (line == "  }")
      break;
    // Indentation goes, so that expectations can be written flush. A blank line would stay in the
    // list as an empty string and fail the comparison.
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(line);
  }
  return lines;
}

// nft's own verdict on a ruleset, without loading it (root and nft needed).
bool NftAccepts(const std::string& text, std::string* output) {
  std::string nft = vpnd::KillSwitch::DefaultNftPath();
  // Without root or an executable nft this passes with no check made; there the literal
  // comparisons are the whole test.
  if (geteuid() != 0 || access(nft.c_str(), X_OK) != 0)
    return true;
  // mkstemp writes the final name into this array, so it has to be writable and cannot be a
  // pointer to a literal.
  char path[] = "/tmp/killswitch-rules-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return false;
  [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  // With stderr joined to stdout, nft's complaint comes through the pipe and ends up in the
  // caller's failure message.
  std::string command = nft + " --check -f " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe))
    *output += buffer;
  // pclose gives the wait status, which is 0 when nft exits normally with code 0. A popen that
  // failed counts as -1, so as a refusal.
  int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  return status == 0;
}

// Expected in the output chain whatever the filter holds. Under a drop policy the machine could
// otherwise neither renew its address over DHCP nor find its neighbours on an IPv6 link, and no
// tunnel could be set up over it.
const std::vector<std::string> kAlways = {
    "oifname \"lo\" accept",
    "meta nfproto ipv4 udp sport 68 udp dport 67 accept",
    "meta nfproto ipv6 udp sport 546 udp dport 547 accept",
    "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld2-listener-report } accept",
};

} // namespace

// Each case adds its own rules to kAlways and expects exactly the sum, so a rule too many fails as
// surely as one missing.
TEST(KillSwitch, RulesetForTheClaims) {
  struct Case {
    const char* what;
    // Filled by position: servers first, then devices. The API case steps over the members in
    // between with {} and false.
    KillSwitchFilter filter;
    std::vector<std::string> rules; // besides kAlways
  };
  const Case cases[] = {
      {"one claim before its device is known", {{{"198.18.1.1", 1194}}, {}},
       {"meta skuid 0 ip daddr . meta l4proto . th dport { 198.18.1.1 . udp . 1194 } accept"}},
      {"one claim with its tunnel up", {{{"198.18.1.1", 1194}}, {"tun0"}},
       {"oifname \"tun0\" accept", "meta skuid 0 ip daddr . meta l4proto . th dport { 198.18.1.1 . udp . 1194 } accept"}},
      {"two claims, one over TCP", {{{"198.18.1.1", 1194}, {"198.18.2.1", 443, true}}, {"tun0", "tun1"}},
       {"oifname \"tun0\" accept", "oifname \"tun1\" accept",
        "meta skuid 0 ip daddr . meta l4proto . th dport { 198.18.1.1 . udp . 1194, 198.18.2.1 . tcp . 443 } accept"}},
      {"servers of both families, each family in one set",
       {{{"198.18.1.1", 1194}, {"2001:db8::1", 1194}, {"198.18.1.1", 443}}, {}},
       {"meta skuid 0 ip daddr . meta l4proto . th dport { 198.18.1.1 . udp . 1194, 198.18.1.1 . udp . 443 } accept",
        "meta skuid 0 ip6 daddr . meta l4proto . th dport { 2001:db8::1 . udp . 1194 } accept"}},
      {"IPv6 server, written as nft reads it", {{{"2001:0db8:0:0::0001", 1194}}, {"tun0"}},
       {"oifname \"tun0\" accept", "meta skuid 0 ip6 daddr . meta l4proto . th dport { 2001:db8::1 . udp . 1194 } accept"}},
      {"no claim left but a tunnel", {{}, {"tap_1"}}, {"oifname \"tap_1\" accept"}},
      {"API servers, each for its user's TCP",
       {{}, {}, {}, false, {{1000, "198.18.0.10", 443}, {1001, "198.18.0.10", 443}, {1000, "2001:db8::10", 8443}}},
       {"meta skuid . ip daddr . tcp dport { 1000 . 198.18.0.10 . 443, 1001 . 198.18.0.10 . 443 } accept",
        "meta skuid . ip6 daddr . tcp dport { 1000 . 2001:db8::10 . 8443 } accept"}},
  };
  for (const Case& c : cases) {
    // Puts the case's name into each failure of this round, including those from the shared checks
    // below.
    SCOPED_TRACE(c.what);
    std::string text, error;
    ASSERT_TRUE(KillSwitchRuleset(c.filter, &text, &error)) << error;
    // Replaced in one transaction, whether or not a table is there.
    EXPECT_EQ(text.rfind("table inet sorvanevpnd\ndelete table inet sorvanevpnd\ntable inet sorvanevpnd {\n", 0), 0u)
        << text;
    // The drop policy is what turns the accept rules into a list of exceptions; with an accept
    // policy they would have no effect.
    EXPECT_NE(text.find("type filter hook output priority filter; policy drop;"), std::string::npos);
    // Connections opened before must not go on outside the tunnel.
    EXPECT_EQ(text.find("ct "), std::string::npos);
    // A copy, since the shared list must stay as it is for the next case.
    std::vector<std::string> expected = kAlways;
    expected.insert(expected.end(), c.rules.begin(), c.rules.end());
    std::vector<std::string> got = RuleLines(text);
    // Multisets leave the order open but still count repeated lines. Where order decides the
    // outcome, the DNS test below compares plain lists.
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              std::multiset<std::string>(expected.begin(), expected.end()))
        << text;
    std::string nftSays;
    EXPECT_TRUE(NftAccepts(text, &nftSays)) << nftSays << text;
  }
}

// The generator builds text that nft parses, so a name or address with syntax in it could add
// rules of its own. Such a filter is refused as a whole, with a reason, instead of being escaped
// or trimmed.
TEST(KillSwitch, UnfitNamesAndAddressesNeverReachTheRules) {
  const struct {
    // The quoted device would end the string after tun0 and go on with a statement that flushes
    // every table. The long one has 19 characters, where Linux allows an interface name 15. Ports
    // are tried on both sides of the range, at 0 and 65536.
    const char* what;
    KillSwitchFilter filter;
    const char* reason;
  } cases[] = {
      {"device with a quote", {{{"198.18.1.1", 1194}}, {"tun0\" accept; flush ruleset #"}}, "device name"},
      {"device with a blank", {{}, {"tun 0"}}, "device name"},
      {"device too long", {{}, {"tun0123456789abcdef"}}, "device name"},
      {"empty device", {{}, {""}}, "device name"},
      {"host name instead of an address", {{{"vpn.example", 1194}}, {}}, "not an address"},
      {"address with more", {{{"198.18.1.1 accept\n", 1194}}, {}}, "not an address"},
      {"port 0", {{{"198.18.1.1", 0}}, {}}, "port"},
      {"port above 65535", {{{"198.18.1.1", 65536}}, {}}, "port"},
      {"an API server on DNS's port", {{}, {}, {}, false, {{1000, "198.18.0.53", 53}}}, "not an API server's"},
      {"an API server on DNS over TLS's port", {{}, {}, {}, false, {{1000, "198.18.0.53", 853}}}, "not an API server's"},
      {"an API server that is a name", {{}, {}, {}, false, {{1000, "api.example", 443}}}, "not an address"},
  };
  for (const auto& c : cases) {
    // The marker tells a text left alone from one that was cleared or half written before the
    // refusal.
    std::string text = "untouched", error;
    EXPECT_FALSE(KillSwitchRuleset(c.filter, &text, &error)) << c.what;
    EXPECT_EQ(text, "untouched") << c.what;
    // Checking the reason makes sure that the case failed for its own fault and not for some other
    // part of the filter.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

// Private and link-local addresses count as servers, since a VPN server may stand in the local
// network. Unspecified, loopback, multicast, reserved and broadcast addresses do not, nor do IPv6
// forms that wrap an IPv4 address, nor names.
TEST(KillSwitch, OnlyAddressesAServerCanHaveAreServers) {
  const struct {
    const char* address;
    bool server;
  } cases[] = {
      {"198.18.1.1", true},   {"10.0.0.1", true},       {"169.254.1.1", true},   {"2001:db8::1", true},
      {"fe80::1", true},      {"0.0.0.0", false},       {"0.1.2.3", false},      {"127.0.0.1", false},
      {"224.0.0.251", false}, {"239.255.255.250", false}, {"255.255.255.255", false}, {"240.0.0.1", false},
      {"::", false},          {"::1", false},           {"ff02::1", false},      {"::ffff:198.18.1.1", false},
      {"::198.18.1.1", false}, {"vpn.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vpnd::IsServerAddress(c.address), c.server) << c.address;
    // None of the others reaches a rule, as a server, an API server or a
    // pushed DNS server.
    if (c.server || !vpnd::IsIpAddress(c.address))
      continue;
    std::string text, error;
    KillSwitchFilter filter{{{c.address, 1194}}, {}};
    EXPECT_FALSE(KillSwitchRuleset(filter, &text, &error)) << c.address;
    filter = {{}, {}, {}, false, {{1000, c.address, 443}}};
    EXPECT_FALSE(KillSwitchRuleset(filter, &text, &error)) << c.address;
    // Assigned afresh, so the server and API lists are empty again and the refusal can come from
    // the DNS entry alone.
    filter = {{}, {"tun0"}};
    filter.dns["tun0"] = {c.address};
    EXPECT_FALSE(KillSwitchRuleset(filter, &text, &error)) << c.address;
  }
  // In a client's list they are left out.
  vpnd::AlwaysOnRecord record;
  std::vector<std::string> dropped;
  std::string error;
  ASSERT_TRUE(record.SetUserList(1000, {{engine::AllowEntry::Kind::Api, "0.0.0.0", 443},
                                        {engine::AllowEntry::Kind::Api, "api.sorvane.example", 443}},
                                 [](const std::string&) {
                                   return std::vector<std::string>{"127.0.0.1", "ff02::1", "198.18.0.10"};
                                 },
                                 {"0.0.0.0", "api.sorvane.example"}, &dropped, &error));
  EXPECT_EQ(record.Apis({"0.0.0.0", "api.sorvane.example"}),
            (std::vector<vpnd::AllowedApi>{{1000, "198.18.0.10", 443}}));
  EXPECT_EQ(dropped.size(), 1u);
}

// DNS through a tunnel goes only to the servers pushed for it, and before
// the tunnel's own accept; a server on port 53 outside stays reachable.
TEST(KillSwitch, DnsGoesOnlyToThePushedServersThroughTheTunnel) {
  // The three devices stand for three states: tun0 has pushed servers, tun1 has an empty list and
  // tun2 has no entry at all. The VPN server uses port 53 itself, to show that the DNS rules do
  // not catch it.
  KillSwitchFilter filter{{{"198.18.1.1", 53}}, {"tun0", "tun1", "tun2"}};
  filter.dns["tun0"] = {"198.18.9.9", "2001:0db8::53"};
  // An empty list means that no DNS may pass this tunnel. That differs from a missing entry, which
  // means no restriction.
  filter.dns["tun1"] = {};
  std::string text, error;
  ASSERT_TRUE(KillSwitchRuleset(filter, &text, &error)) << error;
  const std::string dns = "meta l4proto { tcp, udp } th dport { 53, 853 } ";
  std::vector<std::string> got = RuleLines(text);
  std::vector<std::string> expected = {
      "oifname \"lo\" accept",
      "meta skuid 0 ip daddr . meta l4proto . th dport { 198.18.1.1 . udp . 53 } accept",
      "oifname \"tun0\" " + dns + "ip daddr { 198.18.9.9 } accept",
      "oifname \"tun0\" " + dns + "ip6 daddr { 2001:db8::53 } accept",
      "oifname \"tun0\" " + dns + "drop",
      "oifname \"tun1\" " + dns + "drop",
      "oifname \"tun0\" accept",
      "oifname \"tun1\" accept",
      "oifname \"tun2\" accept",
  };
  // The rest of the chain is of no interest here and is cut off. The min matters when the chain is
  // too short: resizing up would pad it with empty strings and blur the failure.
  got.resize(std::min(got.size(), expected.size()));
  EXPECT_EQ(got, expected) << text;
  std::string nftSays;
  EXPECT_TRUE(NftAccepts(text, &nftSays)) << nftSays << text;

  // A pushed address with text behind it is refused too, even though it begins with a good
  // address.
  filter.dns["tun0"] = {"198.18.9.9; flush ruleset"};
  EXPECT_FALSE(KillSwitchRuleset(filter, &text, &error));
  EXPECT_NE(error.find("not an address"), std::string::npos) << error;
}

// What the machine forwards leaves and comes back only through the tunnels,
// unless every claim leaves it alone.
TEST(KillSwitch, ForwardedTrafficOnlyThroughTheTunnels) {
  KillSwitchFilter filter{{{"198.18.1.1", 1194}}, {"tun0"}};
  std::string text, error;
  ASSERT_TRUE(KillSwitchRuleset(filter, &text, &error)) << error;
  EXPECT_NE(text.find("type filter hook forward priority filter; policy drop;"), std::string::npos) << text;
  // Both directions are named by device. There is no rule for established connections, so replies
  // need an accept of their own.
  EXPECT_EQ(RuleLines(text, "forward"), (std::vector<std::string>{"oifname \"tun0\" accept", "iifname \"tun0\" accept"}));
  std::string nftSays;
  EXPECT_TRUE(NftAccepts(text, &nftSays)) << nftSays << text;
  // Left free, forwarded traffic gets no chain at all, so this table has no say over it.
  filter.forwardedFree = true;
  ASSERT_TRUE(KillSwitchRuleset(filter, &text, &error)) << error;
  EXPECT_EQ(text.find("forward"), std::string::npos) << text;

  // The freedom is the conjunction of all claims: with a alone set free, b still covers the
  // traffic and the filter keeps the chain.
  KillSwitchClaims claims;
  auto a = claims.Add({100, "1"}, 1001, "198.18.1.1", {"198.18.1.1", 1194}, kStart);
  auto b = claims.Add({200, "2"}, 1002, "198.18.1.1", {"198.18.1.1", 1194}, kStart);
  claims.SetForwardedFree(a, true);
  EXPECT_FALSE(claims.Filter().forwardedFree) << "one claim still covers forwarded traffic";
  claims.SetForwardedFree(b, true);
  EXPECT_TRUE(claims.Filter().forwardedFree);
  // The flag has to travel with the saved text, or a restart would block forwarded traffic that
  // both claims had left alone.
  KillSwitchClaims restored;
  ASSERT_TRUE(restored.Restore(claims.Save(), kStart));
  EXPECT_TRUE(restored.Filter().forwardedFree);
}

// Shows how the optional DNS argument of SetDevice ends up as one of the states that the ruleset
// tells apart.
TEST(KillSwitch, PushedDnsReachesTheFilterOnlyAsAddresses) {
  KillSwitchClaims claims;
  auto a = claims.Add({100, "1"}, 1001, "198.18.1.1", {"198.18.1.1", 1194}, kStart);
  // The empty list given here closes DNS on tun0 until SetDns names the servers.
  claims.SetDevice(a, "tun0", std::vector<std::string>{});
  EXPECT_EQ(claims.Filter().dns.at("tun0"), std::vector<std::string>{}) << "no DNS before the servers are known";
  // The name in the middle is left out without an error, and the last address comes back in its
  // short form, 2001:db8::53.
  claims.SetDns(a, {"198.18.9.9", "dns.example", "2001:db8:0::53"});
  EXPECT_EQ(claims.Filter().dns.at("tun0"), (std::vector<std::string>{"198.18.9.9", "2001:db8::53"}));
  auto b = claims.Add({200, "2"}, 1002, "198.18.1.1", {"198.18.1.1", 1194}, kStart);
  // With no list given the device has no DNS entry, which the generator reads as unrestricted.
  claims.SetDevice(b, "tun1");
  EXPECT_EQ(claims.Filter().dns.count("tun1"), 0u) << "the service sets no DNS: not restricted";
}

// This table works the other way round from the kill switch: the policy accepts, other families
// leave at the first rule, and the rejects at the end stop the IPv6 that no rule took. TCP gets a
// reset and the rest an ICMP error, so programs fail at once instead of waiting for a timeout.
// tun2's server is IPv4 and needs no rule, as the first line covers it.
TEST(Ipv6Guard, OnlyTheTunnelsAndWhatTheLinkNeedsForIpv6) {
  std::string text, error;
  ASSERT_TRUE(vpnd::Ipv6GuardRuleset({{"tun0", {}}, {"tun1", {"2001:db8:0::1", 1194}}, {"tun2", {"198.18.1.1", 1194}}},
                                     &text, &error))
      << error;
  EXPECT_EQ(text.rfind("table inet sorvanevpnd-ipv6\ndelete table inet sorvanevpnd-ipv6\n", 0), 0u) << text;
  EXPECT_NE(text.find("policy accept;"), std::string::npos);
  // The full list in order, since the two rejects must come last; anything after them would not be
  // reached.
  EXPECT_EQ(RuleLines(text), (std::vector<std::string>{
                                 "meta nfproto != ipv6 accept",
                                 "oifname \"lo\" accept",
                                 "fib daddr type local accept",
                                 "oifname \"tun0\" accept",
                                 "oifname \"tun1\" accept",
                                 "ip6 daddr 2001:db8::1 meta l4proto { tcp, udp } th dport 1194 accept",
                                 "oifname \"tun2\" accept",
                                 "udp sport 546 udp dport 547 accept",
                                 "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
                                 "mld2-listener-report } accept",
                                 "meta l4proto tcp reject with tcp reset",
                                 "reject with icmpx admin-prohibited",
                             }))
      << text;
  std::string nftSays;
  EXPECT_TRUE(NftAccepts(text, &nftSays)) << nftSays << text;
  // A device that closes its quotes, an address with a word behind it, and a server with port 0.
  // An entry with no server is fine, as tun0 above shows.
  for (const vpnd::Ipv6GuardEntry& bad : std::vector<vpnd::Ipv6GuardEntry>{
           {"tun0\" accept", {}}, {"tun0", {"2001:db8::1 accept", 1194}}, {"tun0", {"2001:db8::1", 0}}}) {
    std::string untouched = "untouched";
    EXPECT_FALSE(vpnd::Ipv6GuardRuleset({bad}, &untouched, &error)) << bad.device;
    EXPECT_EQ(untouched, "untouched");
  }
}

// Deleting a table that is not there is an error in nft, and declaring one that exists changes
// nothing. Declaring it first therefore lets the delete succeed either way.
TEST(KillSwitch, RemovalWorksWithOrWithoutATable) {
  EXPECT_EQ(vpnd::KillSwitchRemoval(), "table inet sorvanevpnd\ndelete table inet sorvanevpnd\n");
}

// The rules must let out the host that openvpn contacts itself. Behind a proxy that is the proxy,
// and the VPN server needs no rule.
TEST(KillSwitch, OpenvpnReachesTheProxyWhenOneIsUsed) {
  engine::TunnelOptions options;
  options.remoteHost = "vpn.example";
  options.remotePort = 1194;
  EXPECT_EQ(vpnd::FirstHop(options), (AllowedServer{"vpn.example", 1194}));
  EXPECT_EQ(vpnd::FirstHop(options, true), (AllowedServer{"vpn.example", 1194, true}));
  // The proxy is reached over TCP whatever the profile's protocol.
  options.socksProxy = {"198.18.5.5", 1080};
  // The proxy's address and port replace vpn.example and 1194, and the TCP flag is set although
  // the call did not ask for TCP.
  EXPECT_EQ(vpnd::FirstHop(options), (AllowedServer{"198.18.5.5", 1080, true}));
}

// -- claim lifetime, with a clock and the owners' lives of the test's --------

class KillSwitchClaimsTest : public ::testing::Test {
protected:
  // Looks at the pid alone and ignores the start time, so putting a pid into dead ends each owner
  // that has it.
  std::vector<KillSwitchClaims::Released> ExpireAt(std::chrono::seconds after) {
    return claims.Expire(kStart + after, [this](const ClaimOwner& o) { return !dead.count(o.pid); });
  }
  std::vector<AllowedServer> Servers() const { return claims.Filter().servers; }
  // Each owner's user: the client is alice's, the other bob's.
  static uid_t Uid(const ClaimOwner& o) { return o.pid == 200 ? 1002 : 1001; }
  std::vector<std::string> Devices() const { return claims.Filter().devices; }

  // gtest builds the fixture anew for each test, so claims and dead start out empty every time.
  KillSwitchClaims claims;
  std::set<pid_t> dead;
  // An owner is a pid with a start time, since the system hands out pids again.
  const ClaimOwner client{100, "5000"};
  const ClaimOwner other{200, "6000"};
  // Without a third member the server is reached over UDP, and so is france despite its port 443.
  const AllowedServer germany{"198.18.1.1", 1194};
  const AllowedServer france{"198.18.2.1", 443};
};

TEST_F(KillSwitchClaimsTest, AClaimLastsWhileItsTunnelRunsAndItsOwnerLives) {
  // Add takes the host as it was asked for and the address it stands for, and returns the id by
  // which SetDevice, Ended and Stopped find this tunnel again.
  auto id = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  claims.SetDevice(id, "tun0");
  // An hour is far beyond the 30 s after which an ended tunnel's claim goes, so idling counts from
  // the tunnel's end and not from the request.
  EXPECT_TRUE(ExpireAt(1h).empty());
  EXPECT_EQ(Servers(), std::vector<AllowedServer>{germany});
  EXPECT_EQ(Devices(), std::vector<std::string>{"tun0"});
}

TEST_F(KillSwitchClaimsTest, TheOwnerGoneHoldsTheClaimForItsUserUntilTheUserConnectsOrLifts) {
  auto a = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  claims.Add(other, Uid(other), "198.18.2.1", france, kStart);
  // Ended reports that the tunnel went down by itself. It comes before the death here, so the
  // claim has no running tunnel when its owner is found gone.
  claims.Ended(a, kStart);
  dead.insert(client.pid);
  // Expire also reports claims that change from owned to held. Such an entry has held set, and the
  // claim is still in place afterwards.
  auto held = ExpireAt(1s);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].owner, client);
  EXPECT_TRUE(held[0].held);
  EXPECT_NE(held[0].reason.find("gone"), std::string::npos) << held[0].reason;
  // Held, it never idles out and blocks only its own user.
  EXPECT_TRUE(ExpireAt(10h).empty());
  EXPECT_FALSE(claims.Empty());
  // Blocking asks whether a user is cut off by a claim with no tunnel behind it, so it can be true
  // for alice and false for bob at the same moment.
  EXPECT_TRUE(claims.Blocking(Uid(client)));
  EXPECT_FALSE(claims.Blocking(Uid(other))) << "bob's tunnel runs: nothing blocks bob without it";
  // Lift returns how many claims it removed. Bob's user id does not match the held claim, so it
  // stays.
  EXPECT_EQ(claims.Lift(Uid(other)), 0);
  EXPECT_TRUE(claims.Blocking(Uid(client)));

  // The user's client back (a new process) connects: the held claim is its.
  const ClaimOwner clientAgain{300, "7000"};
  claims.Add(clientAgain, Uid(client), "198.18.2.1", france, kStart + 10h);
  // The held claim is matched by user and not by process, so the new pid 300 takes it over and
  // germany does not come back.
  EXPECT_EQ(Servers(), std::vector<AllowedServer>{france});
  EXPECT_FALSE(claims.Blocking(Uid(client)));

  // Killed again, then the user lifts it instead.
  dead.insert(clientAgain.pid);
  // The owner is dead but nobody has called Ended or Stopped for its tunnel, so to the claims that
  // tunnel still runs.
  ExpireAt(11h);
  EXPECT_FALSE(claims.Blocking(Uid(client))) << "its engine's tunnel still runs, so it blocks nothing yet";
  EXPECT_EQ(claims.Lift(Uid(client)), 0) << "a running tunnel is not lifted";
}

TEST_F(KillSwitchClaimsTest, AStopAfterTheOwnerDiedIsNotTheUsersChoice) {
  auto a = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  // The device is set so that the stop has something to take away: it leaves the filter at once,
  // while the claim stays.
  claims.SetDevice(a, "tun0");
  // The engine follows its client's death with a stop: the claim is held.
  EXPECT_FALSE(claims.Stopped(a, false, kStart));
  EXPECT_FALSE(claims.Empty());
  EXPECT_TRUE(Devices().empty());
  EXPECT_TRUE(claims.Blocking(Uid(client)));
  EXPECT_TRUE(ExpireAt(1h).empty()) << "held: neither its owner's end nor idling releases it";
  EXPECT_EQ(claims.Lift(Uid(other)), 0);
  // Once held, the claim waits for its user's word: bob's lift removed none, alice's removes one.
  EXPECT_EQ(claims.Lift(Uid(client)), 1);
  EXPECT_TRUE(claims.Empty());
}

TEST_F(KillSwitchClaimsTest, TheRecordCarriesTheClaimsToTheNextRun) {
  auto a = claims.Add(client, Uid(client), "vpn.example", germany, kStart);
  claims.SetDevice(a, "tun0");
  auto b = claims.Add(other, Uid(other), "198.18.2.1", france, kStart);
  // A stop with false turns bob's claim into a held one, so the saved text carries one owned and
  // one held claim.
  claims.Stopped(b, false, kStart);

  KillSwitchClaims next;
  ASSERT_TRUE(next.Restore(claims.Save(), kStart + 1s)) << claims.Save();
  // The tunnels ended with the last run: their servers and devices go (a
  // retry names its server again); the claims stay.
  EXPECT_TRUE(next.Filter().servers.empty());
  EXPECT_TRUE(next.Filter().devices.empty());
  // The address outlives the server list. A retry during the block could not look the name up, so
  // it has to come from the record.
  EXPECT_EQ(next.KnownAddress(client, "vpn.example"), "198.18.1.1");
  // The client still runs: its retry takes its claim up again; or, idle,
  // it goes after the usual time. Bob's stays held.
  auto released = next.Expire(kStart + 31s, [](const ClaimOwner&) { return true; });
  // Restored at 1 s, the claim gets the usual 30 s from then on and is due at 31 s. All owners
  // count as alive here, so idling is what releases it.
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].owner, client);
  EXPECT_FALSE(next.Blocking(Uid(client)));
  EXPECT_TRUE(next.Blocking(Uid(other)));

  // In turn: no text, a wrong header, a claim with too few fields, a server with text behind its
  // address, a port above 65535 and an unknown keyword.
  for (const char* bad : {"", "something else\n", "sorvanevpnd kill switch 1\nclaim 1 2\n",
                          "sorvanevpnd kill switch 1\nclaim 1 2 3 0\nserver 198.18.1.1; 1194\n",
                          "sorvanevpnd kill switch 1\nclaim 1 2 3 0\nserver 198.18.1.1 70000\n",
                          "sorvanevpnd kill switch 1\nrule drop\n"}) {
    KillSwitchClaims other;
    EXPECT_FALSE(other.Restore(bad, kStart)) << bad;
    // Two of the texts have a complete claim line before the faulty one. Nothing of it may remain,
    // so a record is taken whole or not at all.
    EXPECT_TRUE(other.Empty());
  }
}

TEST_F(KillSwitchClaimsTest, ABlockOfNoKnownUserIsAnyonesToReplaceOrLift) {
  // Holds a block that belongs to no user id, so it stands in the way of both users.
  claims.HoldUnknown(kStart);
  EXPECT_TRUE(claims.Blocking(Uid(client)));
  EXPECT_TRUE(claims.Blocking(Uid(other)));
  EXPECT_TRUE(Servers().empty());
  // Bob's request replaces the block for everyone, which is why alice is free again in the next
  // check.
  claims.Add(other, Uid(other), "198.18.2.1", france, kStart);
  EXPECT_FALSE(claims.Blocking(Uid(client)));
  claims.HoldUnknown(kStart);
  // Alice may lift it although she did not cause it. The count is 1, as bob's running tunnel is
  // left alone.
  EXPECT_EQ(claims.Lift(Uid(client)), 1);
}

TEST_F(KillSwitchClaimsTest, ATunnelThatEndedByItselfKeepsTheClaimForTheRetry) {
  auto first = claims.Add(client, Uid(client), "vpn.example", germany, kStart);
  claims.SetDevice(first, "tun0");
  // The idle time runs from here: the end at 100 s plus 30 s makes 130 s, so at 129 s the claim
  // must still be there.
  claims.Ended(first, kStart + 100s);
  // The claim stays for the retry; its server is let out no more (no
  // openvpn of it runs), the device is gone with openvpn.
  EXPECT_TRUE(Servers().empty());
  EXPECT_TRUE(Devices().empty());
  EXPECT_EQ(claims.KnownAddress(client, "vpn.example"), "198.18.1.1");
  // Addresses are remembered for each owner, so one user's request does not decide where another's
  // connection goes.
  EXPECT_FALSE(claims.KnownAddress(other, "vpn.example"));
  EXPECT_TRUE(ExpireAt(129s).empty());

  // The client's retry, a new engine: the idle time starts again.
  auto retry = claims.Add(client, Uid(client), "vpn.example", germany, kStart + 129s);
  // Ended at 135 s, the retry is due at 165 s. It survives 164 s and goes at exactly 165 s;
  // counted from the first end it would have gone at 130 s.
  claims.Ended(retry, kStart + 135s);
  EXPECT_TRUE(ExpireAt(164s).empty());
  auto released = ExpireAt(165s);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_NE(released[0].reason.find("30 s"), std::string::npos) << released[0].reason;
  EXPECT_TRUE(claims.Empty());
  // The remembered address goes with the claim, so a later request has to resolve the name again.
  EXPECT_FALSE(claims.KnownAddress(client, "vpn.example"));
}

TEST_F(KillSwitchClaimsTest, ANewRequestReplacesTheTunnelsThatEnded) {
  auto first = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  claims.Ended(first, kStart + 5s);
  // Three seconds after the end the old claim is still within its 30 s. The new request of the
  // same owner takes its place, so only france is let out.
  claims.Add(client, Uid(client), "198.18.2.1", france, kStart + 8s);
  EXPECT_EQ(Servers(), std::vector<AllowedServer>{france});
}

// Stopped returns true when the stop leaves the owner without a running tunnel, which starts a
// short wait of 3 s before the claim goes.
TEST_F(KillSwitchClaimsTest, StopEndsTheClaimAfterAMomentUnlessAnotherTunnelOfTheOwnerRuns) {
  auto a = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  auto b = claims.Add(client, Uid(client), "198.18.2.1", france, kStart);
  claims.SetDevice(a, "tun0");
  claims.SetDevice(b, "tun1");
  // False, because b still runs for the same owner. Tunnel a leaves the filter at once, with its
  // server and device.
  EXPECT_FALSE(claims.Stopped(a, true, kStart));
  EXPECT_EQ(Servers(), std::vector<AllowedServer>{france});
  EXPECT_EQ(Devices(), std::vector<std::string>{"tun1"});
  EXPECT_TRUE(claims.Stopped(b, true, kStart + 10s));
  // Still blocking for the moment a next request takes to come.
  EXPECT_TRUE(Devices().empty());
  EXPECT_TRUE(ExpireAt(12s).empty());
  EXPECT_FALSE(claims.Empty());
  // Stopped at 10 s, the claim is due at 13 s; at 12 s it was still blocking.
  auto released = ExpireAt(13s);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_FALSE(released[0].held);
  EXPECT_TRUE(claims.Empty());

  // A stop of a tunnel that ended: the claim goes with it; another owner's stays.
  auto c = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  auto d = claims.Add(other, Uid(other), "198.18.2.1", france, kStart);
  claims.Ended(c, kStart + 1s);
  // The tunnel had already ended, but the stop still counts and shortens the wait from the 30 s
  // for a retry to the 3 s after a stop.
  EXPECT_TRUE(claims.Stopped(c, true, kStart + 1s));
  EXPECT_FALSE(claims.Stopped(c + 100, true, kStart + 1s)) << "an unknown tunnel changes nothing";
  // The stop at 1 s plus 3 s falls due at 4 s, so alice's claim goes here while bob's running
  // tunnel keeps his.
  ExpireAt(4s);
  EXPECT_EQ(Servers(), std::vector<AllowedServer>{france});
  EXPECT_TRUE(claims.Stopped(d, true, kStart + 4s));
}

// A switch of location is a stop and a new request of the same client: the
// block holds through it, nothing gets out between.
TEST_F(KillSwitchClaimsTest, ASwitchOfLocationKeepsTheBlockThrough) {
  auto a = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  claims.SetDevice(a, "tun0");
  // The stop at 5 s would let the claim go at 8 s. The new request comes at 7 s, just inside that
  // time.
  EXPECT_TRUE(claims.Stopped(a, true, kStart + 5s));
  EXPECT_TRUE(ExpireAt(6s).empty());
  auto b = claims.Add(client, Uid(client), "198.18.2.1", france, kStart + 7s);
  EXPECT_EQ(Servers(), std::vector<AllowedServer>{france});
  // At 60 s both the 3 s from the stop and the 30 s for an idle claim are long over, so a leftover
  // deadline would show here.
  EXPECT_TRUE(ExpireAt(60s).empty()) << "the new tunnel runs: the stop before is forgotten";
  claims.SetDevice(b, "tun1");
  EXPECT_EQ(Devices(), std::vector<std::string>{"tun1"});
}

// A quit: the stop, then the client's end. That was the user's choice: the
// claim goes at once, nothing is held.
TEST_F(KillSwitchClaimsTest, AStopThenTheOwnersEndIsAQuitNotACrash) {
  auto a = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  EXPECT_TRUE(claims.Stopped(a, true, kStart));
  dead.insert(client.pid);
  // One second is less than the 3 s wait, so it is the owner's death that ends the claim here. Had
  // the stop not come first, the same death would have left it held.
  auto released = ExpireAt(1s);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_FALSE(released[0].held);
  EXPECT_TRUE(claims.Empty());
  EXPECT_FALSE(claims.Blocking(Uid(client)));
}

TEST_F(KillSwitchClaimsTest, ClaimsOfTwoOwnersAddUpAndAReusedPidIsAnotherOwner) {
  auto a = claims.Add(client, Uid(client), "198.18.1.1", germany, kStart);
  auto b = claims.Add(other, Uid(other), "198.18.1.1", germany, kStart);
  claims.SetDevice(a, "tun0");
  claims.SetDevice(b, "tun1");
  // A name unfit for an interface is ignored, and tun1 stays as the device of b; the lists below
  // show both.
  claims.SetDevice(b, "bad name");
  // Both claims name the same server, and the filter lists it once.
  EXPECT_EQ(Servers(), std::vector<AllowedServer>{germany});
  EXPECT_EQ(Devices(), (std::vector<std::string>{"tun0", "tun1"}));
  // Same pid and, through Uid, the same user, but another start time, so the claims treat it as an
  // owner of its own.
  const ClaimOwner samePidLater{client.pid, "9999"};
  auto c = claims.Add(samePidLater, Uid(samePidLater), "198.18.2.1", france, kStart);
  // True although the first owner with this pid still has a tunnel running: that tunnel does not
  // count for the later process.
  EXPECT_TRUE(claims.Stopped(c, true, kStart));
  // The wait of 3 s is over for c, and germany remains because a and b were not touched by its
  // stop.
  ExpireAt(3s);
  EXPECT_EQ(Servers(), std::vector<AllowedServer>{germany});
  EXPECT_EQ(Devices(), (std::vector<std::string>{"tun0", "tun1"}));
}

// Runs against real processes, as this part reads the system's own view of them: first the test
// itself, then a child in its three states of running, ended but not reaped, and gone.
TEST(KillSwitchProcesses, OwnersAreTheirPidAndStartTime) {
  EXPECT_EQ(vpnd::ParentPid(getpid()), getppid());
  const ClaimOwner self{getpid(), vpnd::ProcessStartTime(getpid())};
  EXPECT_TRUE(vpnd::ProcessRuns(self));
  // One more digit makes it a different start time, as it would be for a later process with the
  // same pid.
  EXPECT_FALSE(vpnd::ProcessRuns({getpid(), self.startTime + "1"}));

  pid_t child = fork();
  // The child sleeps until the signal comes, so its pid and start time hold still for the checks.
  // Should pause return, _exit leaves without running the test program's own cleanup a second
  // time.
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const ClaimOwner owner{child, vpnd::ProcessStartTime(child)};
  EXPECT_EQ(vpnd::ParentPid(child), getpid());
  EXPECT_TRUE(vpnd::ProcessRuns(owner));
  kill(child, SIGKILL);
  // A zombie has ended: it is not there to want a tunnel.
  siginfo_t info = {};
  // WNOWAIT waits for the end but does not reap the child. That makes sure it is a zombie by now,
  // and that it still is one in the next two checks.
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(vpnd::ProcessRuns(owner));
  EXPECT_EQ(vpnd::ParentPid(child), -1);
  // Now the child is reaped and its pid has no process any more, so the same answer has to come
  // from the other path.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(vpnd::ProcessRuns(owner));
}

// -- always requiring the VPN ---------------------------------------------

namespace {

using vpnd::AlwaysOnRecord;
using Kind = engine::AllowEntry::Kind;

// The hosts that API entries may name, one as a name and one as an address, so both ways of
// matching are covered.
const std::vector<std::string> kApiHosts = {"api.sorvane.example", "198.18.0.10"};

// The allowed hosts are given when reading as well as in Set, since the record applies them at
// both points.
std::vector<vpnd::AllowedApi> Apis(const AlwaysOnRecord& record) {
  return record.Apis(kApiHosts);
}

bool Set(AlwaysOnRecord& record, uid_t uid, const std::vector<engine::AllowEntry>& list,
         const AlwaysOnRecord::Resolver& resolve, std::string* error, std::vector<std::string>* dropped = nullptr) {
  // Takes the dropped entries when the caller does not ask for them.
  std::vector<std::string> ignored;
  return record.SetUserList(uid, list, resolve, kApiHosts, dropped ? dropped : &ignored, error);
}

} // namespace

// SetUserList replaces one user's entries as a whole. It resolves the names again and falls back
// on the addresses already kept when the resolver has none.
TEST(AlwaysOn, EachUsersListReplacesItsOwnAndNamesKeepTheirAddressesWhenUnresolvable) {
  AlwaysOnRecord record;
  std::map<std::string, std::vector<std::string>> dns = {{"api.sorvane.example", {"198.18.0.10", "2001:db8::10"}},
                                                         {"de.sorvane.example", {"198.18.1.1"}}};
  // Captured by reference, so later changes to dns reach the resolver. For an unknown host the map
  // gives an empty list, which stands for a failed lookup.
  auto resolve = [&dns](const std::string& host) { return dns[host]; };
  std::string error;
  ASSERT_TRUE(Set(record, 1000,
                  {{Kind::Api, "api.sorvane.example", 443},
                   {Kind::Server, "de.sorvane.example", 1194},
                   {Kind::Server, "2001:0db8::0002", 1194}},
                  resolve, &error));
  ASSERT_TRUE(Set(record, 1001, {{Kind::Api, "198.18.0.10", 443}, {Kind::Server, "198.18.2.2", 443}}, resolve, &error));
  // Only API servers are let out, each for the user who named it; VPN
  // servers are kept for their addresses alone.
  EXPECT_EQ(Apis(record), (std::vector<vpnd::AllowedApi>{
                              {1000, "198.18.0.10", 443}, {1000, "2001:db8::10", 443}, {1001, "198.18.0.10", 443}}));
  // The VPN server is absent from the API list above but its address is known here, ready for a
  // connection made while lookups are blocked.
  EXPECT_EQ(record.KnownAddress(1000, "de.sorvane.example"), "198.18.1.1");
  // Another user's entry decides nothing for this one.
  EXPECT_EQ(record.KnownAddress(1001, "de.sorvane.example"), std::nullopt);
  // The network is blocked now: the names resolve to nothing and keep what
  // they had; the server the new list dropped goes; the other user's stay.
  dns.clear();
  // The list names the API host alone. Its two addresses are carried over from the first call,
  // while de.sorvane.example is gone because the new list no longer has it.
  ASSERT_TRUE(Set(record, 1000, {{Kind::Api, "api.sorvane.example", 443}}, resolve, &error));
  EXPECT_EQ(Apis(record), (std::vector<vpnd::AllowedApi>{
                              {1000, "198.18.0.10", 443}, {1000, "2001:db8::10", 443}, {1001, "198.18.0.10", 443}}));
  EXPECT_EQ(record.KnownAddress(1000, "de.sorvane.example"), std::nullopt);
  // A name that never resolved knows no address.
  ASSERT_TRUE(Set(record, 1001, {{Kind::Server, "new.sorvane.example", 1194}}, resolve, &error));
  EXPECT_EQ(record.KnownAddress(1001, "new.sorvane.example"), std::nullopt);
  // Answers that are no addresses never reach the rules.
  dns["odd.sorvane.example"] = {"198.18.1.1; drop", "198.18.3.3"};
  ASSERT_TRUE(Set(record, 1001, {{Kind::Server, "odd.sorvane.example", 1194}}, resolve, &error));
  EXPECT_EQ(record.KnownAddress(1001, "odd.sorvane.example"), "198.18.3.3");
}

// Which API servers a client may name is the administrator's choice; DNS's
// ports are nobody's.
TEST(AlwaysOn, OnlyTheAllowedApiHostsOffTheDnsPortsAreLetOut) {
  // Names match whatever their case and have to match in full: the parent domain sorvane.example
  // does not pass for api.sorvane.example. A good host on port 53 or 853 is refused as well, since
  // that would open a way for DNS past the tunnel.
  const struct {
    const char* host;
    int port;
    bool allowed;
  } cases[] = {
      {"api.sorvane.example", 443, true},  {"API.Sorvane.Example", 8443, true}, {"198.18.0.10", 443, true},
      {"api.sorvane.example", 53, false},  {"198.18.0.10", 853, false},        {"198.18.90.1", 80, false},
      {"evil.example", 443, false},        {"sorvane.example", 443, false},
  };
  for (const auto& c : cases) {
    AlwaysOnRecord record;
    std::string error;
    std::vector<std::string> dropped;
    // An entry that is not allowed does not make the call fail; it is left out and reported in
    // dropped, so the rest of a list would still be used.
    ASSERT_TRUE(Set(record, 1000, {{Kind::Api, c.host, c.port}},
                    [](const std::string&) { return std::vector<std::string>{"198.18.0.10"}; }, &error, &dropped));
    EXPECT_EQ(Apis(record).size(), c.allowed ? 1u : 0u) << c.host << " " << c.port;
    EXPECT_EQ(dropped.size(), c.allowed ? 0u : 1u) << c.host << " " << c.port;
  }
  // What an older record holds is checked again when the rules are made.
  AlwaysOnRecord old;
  // The line reads user, kind, host, address and port. It is well formed, so Restore takes it, and
  // the host check in Apis is what keeps it out of the rules.
  ASSERT_TRUE(old.Restore("sorvanevpnd always-on 1\nenabled yes\nentry 1000 api 198.18.90.1 198.18.90.1 80\n"));
  EXPECT_TRUE(Apis(old).empty());
}

// The built-in hosts are those of the client's built-in addresses.
TEST(AlwaysOn, TheBuiltInApiHostsAreTheClientsAndTheConfigurationWidensThem) {
  std::vector<std::string> hosts;
  std::string error;
  // A configuration file that is not there is no error: the built-in hosts are the result.
  ASSERT_TRUE(vpnd::LoadApiHosts("/nonexistent/sorvanevpnd.conf", &hosts, &error));
  EXPECT_EQ(hosts, (std::vector<std::string>{"api.sorvane.example", "sso.sorvane.example"}));
  // Ties the two constants together, so that changing the client's URL without the service's list,
  // or the other way round, fails here.
  EXPECT_NE(std::string(platform::kBuiltInApiUrl).find(hosts[0]), std::string::npos);
  EXPECT_NE(std::string(platform::kBuiltInSsoUrl).find(hosts[1]), std::string::npos);
  char path[] = "/tmp/sorvane-config-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Covers a comment on its own line, one behind a value and an empty line, all of which the
  // parser has to skip.
  const std::string text = "# the provider's second API\napi-host api2.example  # and its address\n\napi-host 198.18.0.10\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_TRUE(vpnd::LoadApiHosts(path, &hosts, &error)) << error;
  EXPECT_EQ(hosts, (std::vector<std::string>{"api.sorvane.example", "sso.sorvane.example", "api2.example", "198.18.0.10"}));
  // A missing value, two values, an unknown keyword and a character that no host name has.
  for (const char* bad : {"api-host\n", "api-host a b\n", "server x 1\n", "api-host a;b\n"}) {
    // Opening with "w" empties the file, so each faulty line stands alone.
    FILE* f = fopen(path, "w");
    fputs(bad, f);
    fclose(f);
    EXPECT_FALSE(vpnd::LoadApiHosts(path, &hosts, &error)) << bad;
    // After a failure the list is back at the two built-in hosts, and the four from the earlier
    // good file are not kept.
    EXPECT_EQ(hosts.size(), 2u) << bad;
  }
  unlink(path);
}

TEST(AlwaysOn, TheRecordHasRoomForABoundedNumberOfUsers) {
  AlwaysOnRecord record;
  std::string error;
  auto none = [](const std::string&) { return std::vector<std::string>{}; };
  // Fills the record with the user ids from 0 up to the limit. The test relies on 3 being among
  // them and 5000 not, so kMaxUsers has to stay between those.
  for (uid_t uid = 0; uid < AlwaysOnRecord::kMaxUsers; ++uid)
    ASSERT_TRUE(Set(record, uid, {{Kind::Server, "198.18.1.1", 1194}}, none, &error));
  EXPECT_FALSE(Set(record, 5000, {{Kind::Server, "198.18.1.1", 1194}}, none, &error));
  EXPECT_NE(error.find("no room"), std::string::npos);
  // A user already in it may always change its list.
  EXPECT_TRUE(Set(record, 3, {}, none, &error));
  // Each user's share of the record is bounded in bytes too: the largest
  // list a client may send, every name with its most addresses, does not
  // fit.
  std::vector<engine::AllowEntry> big;
  // Long names, each with four addresses from the resolver below, so that the text outgrows the
  // limit while the number of entries is still permitted.
  for (std::size_t i = 0; i < engine::kMaxAllowEntries; ++i)
    big.push_back({Kind::Server, "server-" + std::to_string(i) + ".a-rather-long-provider-name.example", 1194});
  auto many = [](const std::string&) {
    return std::vector<std::string>{"198.18.1.1", "198.18.1.2", "2001:db8::1", "2001:db8::2"};
  };
  EXPECT_FALSE(Set(record, 3, big, many, &error));
  EXPECT_NE(error.find("share of the record"), std::string::npos) << error;
  // The refused list has not been stored, so the record still fits its total size.
  EXPECT_LE(record.Save().size(), AlwaysOnRecord::kMaxBytes);
}

TEST(AlwaysOn, TheRecordSurvivesItsOwnTextAndRefusesAnythingElse) {
  AlwaysOnRecord record;
  // Both flags start as false. Set to true, they show after the restore that they were read from
  // the text and not left at their defaults.
  record.enabled = true;
  record.forwardedFree = true;
  std::string error;
  ASSERT_TRUE(Set(record, 1000, {{Kind::Api, "api.sorvane.example", 443}, {Kind::Server, "2001:db8::1", 1194}},
                  [](const std::string&) { return std::vector<std::string>{"198.18.0.10"}; }, &error));
  AlwaysOnRecord back;
  ASSERT_TRUE(back.Restore(record.Save())) << record.Save();
  // Equal text shows that nothing is lost or reordered on the way. The checks after it look at the
  // members themselves, as a value that Save left out would go unnoticed here.
  EXPECT_EQ(back.Save(), record.Save());
  EXPECT_TRUE(back.enabled);
  EXPECT_TRUE(back.forwardedFree);
  EXPECT_EQ(back.Entries(), record.Entries());

  const std::string header = "sorvanevpnd always-on 1\n";
  // The faults range from missing lines and an unknown state to an address with text behind it, a
  // port above 65535, a negative user id, a host with a semicolon and an unknown keyword.
  const char* damaged[] = {
      "",
      "enabled yes\n",                                                       // no header
      "sorvanevpnd always-on 1\n",                                           // no state
      "sorvanevpnd always-on 1\nenabled maybe\n",
      "sorvanevpnd always-on 1\nenabled yes\nentry 1000 server de 198.18.1.1; 1194\n",
      "sorvanevpnd always-on 1\nenabled yes\nentry 1000 server de 198.18.1.1 70000\n",
      "sorvanevpnd always-on 1\nenabled yes\nentry -1 server de 198.18.1.1 1194\n",
      "sorvanevpnd always-on 1\nenabled yes\nentry 1000 server a;b 198.18.1.1 1194\n",
      "sorvanevpnd always-on 1\nenabled yes\nextra line\n",
  };
  for (const char* text : damaged) {
    AlwaysOnRecord r;
    EXPECT_FALSE(r.Restore(text)) << text;
    // Seven of the nine texts say "enabled yes" before or without their fault. The flag must stay
    // off all the same, so that a damaged record does not switch the block on.
    EXPECT_FALSE(r.enabled) << text;
  }
}

// Takes the whole path from a user's list through the record and AlwaysOnFilter to the rule text,
// with no claim or tunnel involved.
TEST(AlwaysOn, WithNoTunnelTheRulesLetOutOnlyTheNamedServersAndTheLinksNeeds) {
  AlwaysOnRecord record;
  record.enabled = true;
  std::string error, text;
  // The resolver has no answers, yet both entries are taken: their hosts are addresses already and
  // need no lookup.
  ASSERT_TRUE(Set(record, 1000, {{Kind::Api, "198.18.0.10", 443}, {Kind::Server, "198.18.1.1", 1194}},
                  [](const std::string&) { return std::vector<std::string>{}; }, &error));
  ASSERT_TRUE(KillSwitchRuleset(vpnd::AlwaysOnFilter(record, kApiHosts), &text, &error)) << error;
  // The API server for its user alone; no VPN server without its tunnel.
  std::vector<std::string> expected = kAlways;
  expected.push_back("meta skuid . ip daddr . tcp dport { 1000 . 198.18.0.10 . 443 } accept");
  std::vector<std::string> got = RuleLines(text);
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            std::multiset<std::string>(expected.begin(), expected.end()));
  // Forwarded traffic too, unless the record leaves it alone.
  EXPECT_NE(text.find("chain forward"), std::string::npos);
  record.forwardedFree = true;
  // The filter is made anew from the record, since the change to forwardedFree does not reach one
  // that was built before.
  ASSERT_TRUE(KillSwitchRuleset(vpnd::AlwaysOnFilter(record, kApiHosts), &text, &error));
  EXPECT_EQ(text.find("chain forward"), std::string::npos);
  std::string nftSays;
  EXPECT_TRUE(NftAccepts(text, &nftSays)) << nftSays << text;
}
