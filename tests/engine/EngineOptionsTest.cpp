/*
 * Checks ParseEngineArgs against the full command line the client builds, and against variants of
 * it with one part changed, removed or added. The helpers Replace and Without edit a copy of that
 * line, so a case states just its difference and the remaining options stay valid. Refusals are
 * recognised by a part of their message, often the option's name. The host and port checks are
 * also tested directly, at the edges of what they accept.
 */
#include <gtest/gtest.h>

#include "EngineOptions.h"

using engine::ParseEngineArgs;

namespace {

// The command line the client builds, with every optional part.
std::vector<std::string> ClientLine() {
  // The order matters to the tests: one case inserts at a fixed position, and --log comes after
  // --remap-usr1.
  return {"--remap-usr1",
          "SIGTERM",
          "--log",
          "/home/u/.config/Sorvane/SorvaneVPN/sorvanevpnclient.log",
          "--config",
          "/home/u/.config/Sorvane/SorvaneVPN/kestrum.brevon",
          "--auth-user-pass",
          "/home/u/.config/Sorvane/SorvaneVPN/status_log.dat",
          "--remote",
          "198.18.1.1",
          "--port",
          "1194",
          "--service",
          "sorvanevpn_exit_event",
          "0",
          "--socks-proxy",
          "proxy.example",
          "1080",
          "--status",
          "/home/u/.config/Sorvane/SorvaneVPN/sorvanevpn-status.log",
          "2",
          "--keepalive",
          "10",
          "600",
          "--redirect-gateway",
          "def1",
          "bypass-dhcp",
          "--route-delay",
          "5",
          "30",
          "--tap-sleep",
          "5",
          "--register-dns",
          "--dhcp-release",
          "--dhcp-renew",
          "--show-net-up",
          "--script-security",
          "2",
          "--up",
          "/home/u/My Files/windows_up.bat",
          "--verb",
          "5",
          "--block-without-vpn"};
}

// `valueIndex` counts from 0 after the option: for --socks-proxy, 0 is the host and 1 the port. It
// is not checked, so it must stay within the option's values.
std::vector<std::string> Replace(std::vector<std::string> args, const std::string& option, size_t valueIndex,
                                 const std::string& value) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == option) {
      args[i + 1 + valueIndex] = value;
      return args;
    }
  // A misspelt option would otherwise leave the line unchanged and test nothing. The failure is
  // not fatal, because the function has to return a value.
  ADD_FAILURE() << option << " not in the line";
  return args;
}

// `count` is the number of values that go with the option, 0 for a plain flag. With too small a
// count the remaining values would become stray words, and with too large a one the next option
// would suffer.
std::vector<std::string> Without(std::vector<std::string> args, const std::string& option, size_t count) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == option) {
      args.erase(args.begin() + i, args.begin() + i + 1 + count);
      return args;
    }
  ADD_FAILURE() << option << " not in the line";
  return args;
}

} // namespace

TEST(EngineOptions, FullClientLine) {
  auto result = ParseEngineArgs(ClientLine());
  ASSERT_TRUE(result.ok) << result.error;
  const auto& o = result.options;
  EXPECT_EQ(o.logPath, "/home/u/.config/Sorvane/SorvaneVPN/sorvanevpnclient.log");
  EXPECT_EQ(o.configPath, "/home/u/.config/Sorvane/SorvaneVPN/kestrum.brevon");
  EXPECT_EQ(o.credentialsPath, "/home/u/.config/Sorvane/SorvaneVPN/status_log.dat");
  EXPECT_EQ(o.remoteHost, "198.18.1.1");
  EXPECT_EQ(o.remotePort, 1194);
  EXPECT_EQ(o.exitEventName, "sorvanevpn_exit_event");
  EXPECT_EQ(o.statusPath, "/home/u/.config/Sorvane/SorvaneVPN/sorvanevpn-status.log");
  EXPECT_EQ(o.statusInterval, 2);
  // Some options of the line, such as --route-delay and --register-dns, are not compared here; for
  // them the test shows only that they are accepted.
  EXPECT_EQ(o.remapUsr1, "SIGTERM");
  EXPECT_EQ(o.keepalive, std::make_pair(10, 600));
  EXPECT_EQ(o.redirectGateway, (std::vector<std::string>{"def1", "bypass-dhcp"}));
  EXPECT_EQ(o.socksProxy, std::make_pair(std::string("proxy.example"), 1080));
  EXPECT_EQ(o.scriptSecurity, 2);
  // The blank in the path needs no quotes, since the arguments arrive already split.
  EXPECT_EQ(o.upScript, "/home/u/My Files/windows_up.bat");
  EXPECT_EQ(o.verb, 5);
  EXPECT_TRUE(o.blockWithoutVpn);
}

TEST(EngineOptions, OptionalPartsMayBeAbsent) {
  auto args = Without(Without(Without(Without(Without(ClientLine(), "--socks-proxy", 2), "--script-security", 1), "--up",
                                      1),
                              "--verb", 1),
                      "--block-without-vpn", 0);
  auto result = ParseEngineArgs(args);
  ASSERT_TRUE(result.ok) << result.error;
  // These fields are empty when the option is absent, so "not given" can be told from a value;
  // blockWithoutVpn is simply false.
  EXPECT_FALSE(result.options.socksProxy);
  EXPECT_FALSE(result.options.upScript);
  EXPECT_FALSE(result.options.scriptSecurity);
  EXPECT_FALSE(result.options.verb);
  EXPECT_FALSE(result.options.blockWithoutVpn);
}

TEST(EngineOptions, RefusedLines) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Ties the refusal to the intended option, since a different mistake in the line would also
    // make the result not ok.
    const char* errorPart;
  };
  const Case cases[] = {
      {"unknown option",
       [] {
         auto a = ClientLine();
         a.push_back("--daemon");
         return a;
       }(),
       "unknown option \"--daemon\""},
      {"stray word",
       [] {
         auto a = ClientLine();
         a.push_back("extra");
         return a;
       }(),
       "unknown option \"extra\""},
      {"port 0", Replace(ClientLine(), "--port", 0, "0"), "--port"},
      {"port 65536", Replace(ClientLine(), "--port", 0, "65536"), "--port"},
      {"port 99999", Replace(ClientLine(), "--port", 0, "99999"), "--port"},
      {"port with sign", Replace(ClientLine(), "--port", 0, "+80"), "--port"},
      {"port with text", Replace(ClientLine(), "--port", 0, "1194x"), "--port"},
      {"host with blank", Replace(ClientLine(), "--remote", 0, "host name"), "--remote"},
      {"host like an option", Replace(ClientLine(), "--remote", 0, "--up"), "--remote"},
      {"host with shell text", Replace(ClientLine(), "--remote", 0, "a;reboot"), "--remote"},
      {"empty host", Replace(ClientLine(), "--remote", 0, ""), "--remote"},
      {"socks host", Replace(ClientLine(), "--socks-proxy", 0, "-x"), "--socks-proxy"},
      {"socks port", Replace(ClientLine(), "--socks-proxy", 1, "0"), "--socks-proxy"},
      {"event as a path", Replace(ClientLine(), "--service", 0, "../x"), "--service"},
      {"event state", Replace(ClientLine(), "--service", 1, "1"), "--service"},
      {"status interval", Replace(ClientLine(), "--status", 1, "0"), "--status"},
      {"remap to another signal", Replace(ClientLine(), "--remap-usr1", 0, "SIGKILL"), "--remap-usr1"},
      {"redirect flag",
       [] {
         auto a = ClientLine();
         // Position 25 is right behind --redirect-gateway at 24, so the word is read as one of its
         // flags, ahead of "def1".
         a.insert(a.begin() + 25, "everything");
         return a;
       }(),
       "--redirect-gateway"},
      {"verb too high", Replace(ClientLine(), "--verb", 0, "12"), "--verb"},
      {"kill switch with a value",
       [] {
         auto a = ClientLine();
         // The option takes no value, so "no" is read as a word of its own and must not switch
         // anything off.
         a.push_back("no");
         return a;
       }(),
       "unknown option \"no\""},
      {"kill switch twice",
       [] {
         auto a = ClientLine();
         a.push_back("--block-without-vpn");
         return a;
       }(),
       "twice"},
      {"value missing at the end", {"--log", "/tmp/l", "--verb"}, "--verb needs a value"},
      {"given twice",
       [] {
         auto a = ClientLine();
         // A repeated option is refused even when its value differs, so neither the first nor the
         // last silently wins.
         a.insert(a.end(), {"--verb", "3"});
         return a;
       }(),
       "twice"},
      {"no config", Without(ClientLine(), "--config", 1), "missing option --config"},
      {"no exit event", Without(ClientLine(), "--service", 2), "missing option --service"},
      {"no status file", Without(ClientLine(), "--status", 2), "missing option --status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = ParseEngineArgs(c.args);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
    // The failure can still be written where the client looks for it.
    EXPECT_FALSE(result.options.logPath.empty());
  }
}

TEST(EngineOptions, Hosts) {
  // One closing dot is fine, and so is an IPv6 address without brackets.
  for (const char* good : {"198.18.1.1", "vpn.example", "VPN-1.example.", "2001:db8::1", "a", "x1.y2"})
    EXPECT_TRUE(engine::IsValidHost(good)) << good;
  for (const char* bad : {"", "-vpn.example", "vpn-.example", "a..b", ".", "a b", "a\tb", "1.2.3", "999.1.1.1",
                          "host:1194", "a/b", "héllo.example", "[2001:db8::1]"})
    EXPECT_FALSE(engine::IsValidHost(bad)) << bad;
  // DNS allows at most 63 characters in a label.
  EXPECT_TRUE(engine::IsValidHost(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(engine::IsValidHost(std::string(64, 'a') + ".example"));
}

TEST(EngineOptions, Ports) {
  EXPECT_EQ(engine::ParsePort("1"), 1);
  EXPECT_EQ(engine::ParsePort("65535"), 65535);
  // 4294968490 is 2^32 + 1194, so a parser that wrapped at 32 bits would take it for port 1194.
  for (const char* bad : {"", "0", "65536", "-1", " 80", "80 ", "0x50", "4294968490"})
    EXPECT_FALSE(engine::ParsePort(bad)) << bad;
}
