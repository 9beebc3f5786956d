/*
 * Checks the argument list and environment with which openvpn is started. BuildOpenVpnArgs turns
 * the tunnel options, the profile and management paths and the device into a flat list, and the
 * tests look options up by position. Order carries the meaning: openvpn reads its arguments left
 * to right, so what stands before --config can be overridden by the profile, and what stands after
 * it overrides the profile for options that take a single value. The tests only inspect the lists
 * and never start openvpn.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "profile/OpenVpnCommand.h"

using engine::TunnelOptions;
using vpnd::BuildOpenVpnArgs;

namespace {

TunnelOptions Minimal() {
  TunnelOptions o;
  o.remoteHost = "198.18.1.1";
  o.remotePort = 1194;
  return o;
}

// Gives the first match, or -1 when the item is absent. Because -1 is below any real index, the
// "greater than config" checks also prove that the option is present.
long IndexOf(const std::vector<std::string>& args, const std::string& item) {
  auto it = std::find(args.begin(), args.end(), item);
  return it == args.end() ? -1 : it - args.begin();
}

// The flag beside the device name selects the device type: false gives tun here, and true gives
// tap in the last test. No up helper is passed, which keeps --script-security at 1.
std::vector<std::string> Build(const TunnelOptions& o) {
  return BuildOpenVpnArgs("/usr/sbin/openvpn", o, "/run/s/tunnel-1/profile.conf", "/run/s/tunnel-1/management",
                          {"svpn0a1b2c3d", false});
}

} // namespace

TEST(OpenVpnCommand, ChosenServerBeforeProfileAndSafetyLast) {
  auto args = Build(Minimal());
  ASSERT_EQ(args[0], "/usr/sbin/openvpn");
  long remote = IndexOf(args, "--remote");
  long config = IndexOf(args, "--config");
  ASSERT_GE(remote, 0);
  EXPECT_EQ(args[remote + 1], "198.18.1.1");
  EXPECT_EQ(args[remote + 2], "1194");
  EXPECT_EQ(args[config + 1], "/run/s/tunnel-1/profile.conf");
  // The server picked by the caller has to come first, ahead of any remote entries the profile
  // lists.
  EXPECT_LT(remote, config);
  // Connect limits are defaults the profile may override: before --config.
  for (const char* limit : {"--server-poll-timeout", "--connect-timeout", "--hand-window", "--connect-retry-max"}) {
    long at = IndexOf(args, limit);
    EXPECT_GE(at, 0) << limit;
    EXPECT_LT(at, config) << limit;
  }
  long management = IndexOf(args, "--management");
  EXPECT_GT(management, config);
  EXPECT_EQ(args[management + 1], "/run/s/tunnel-1/management");
  EXPECT_EQ(args[management + 2], "unix");
  for (const char* flag : {"--management-client", "--management-hold", "--management-query-passwords"})
    EXPECT_GT(IndexOf(args, flag), config) << flag;
  // Scripts off, and user/password asked for even when the profile lacks
  // auth-user-pass; never with a file.
  long security = IndexOf(args, "--script-security");
  ASSERT_GT(security, config);
  EXPECT_EQ(args[security + 1], "1");
  long auth = IndexOf(args, "--auth-user-pass");
  ASSERT_GT(auth, config);
  // rfind with position 0 can match only at the start, so this asks whether the next argument is
  // another option. A file name there would be taken as the source of the credentials instead of
  // asking over the management socket.
  EXPECT_EQ(args[auth + 1].rfind("--", 0), 0u) << "no file after --auth-user-pass";
  // The device is the one the service named, whatever the profile said.
  long dev = IndexOf(args, "--dev");
  ASSERT_GT(dev, config);
  EXPECT_EQ(args[dev + 1], "svpn0a1b2c3d");
  long type = IndexOf(args, "--dev-type");
  ASSERT_GT(type, config);
  EXPECT_EQ(args[type + 1], "tun");
}

TEST(OpenVpnCommand, ClientOptionsPassedOnAfterTheProfile) {
  TunnelOptions o = Minimal();
  o.remapUsr1 = "SIGTERM";
  // One option may spread over several arguments: the pair {10, 600} has to become "--keepalive",
  // "10", "600", each number as its own string.
  o.keepalive = {10, 600};
  o.redirectGateway = std::vector<std::string>{"def1", "bypass-dhcp"};
  o.socksProxy = {{"127.0.0.1"}, 1080};
  o.verb = 5;
  auto args = Build(o);
  long config = IndexOf(args, "--config");
  struct Case {
    const char* option;
    std::vector<std::string> values;
  } cases[] = {{"--remap-usr1", {"SIGTERM"}},
               {"--keepalive", {"10", "600"}},
               {"--redirect-gateway", {"def1", "bypass-dhcp"}},
               {"--socks-proxy", {"127.0.0.1", "1080"}},
               {"--verb", {"5"}}};
  for (const Case& c : cases) {
    long at = IndexOf(args, c.option);
    ASSERT_GT(at, config) << c.option;
    for (size_t i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(args[at + 1 + i], c.values[i]) << c.option;
  }
  // Options that would run a program, load code or write files must not appear when only client
  // options are set; --up is added only when a helper is given.
  for (const char* absent : {"--up", "--log", "--status", "--daemon", "--plugin", "--setenv"})
    EXPECT_EQ(IndexOf(args, absent), -1) << absent;
}

TEST(OpenVpnCommand, EnvironmentIsFixed) {
  // Placed in the test's own environment to show that nothing is inherited: OpenSSL would load the
  // configuration file this variable names.
  setenv("OPENSSL_CONF", "/tmp/evil.cnf", 1);
  auto env = vpnd::OpenVpnEnvironment();
  for (const std::string& item : env)
    EXPECT_TRUE(item.rfind("PATH=", 0) == 0 || item.rfind("LANG=", 0) == 0) << item;
  // The environment belongs to the whole test process, so the variable is removed before other
  // tests run.
  unsetenv("OPENSSL_CONF");
}

TEST(OpenVpnCommand, TheServicesOwnUpHelperIsTheOnlyScript) {
  auto args = vpnd::BuildOpenVpnArgs("/usr/sbin/openvpn", Minimal(), "/run/s/tunnel-1/profile.conf",
                                     "/run/s/tunnel-1/management", {"svpn0a1b2c3d", true}, {},
                                     "/usr/sbin/sorvanevpnd --openvpn-up");
  EXPECT_EQ(args[IndexOf(args, "--dev-type") + 1], "tap");
  long config = IndexOf(args, "--config");
  long security = IndexOf(args, "--script-security");
  ASSERT_GT(security, config);
  // Level 2 lets openvpn run user-defined scripts, which the up helper needs; at level 1 it would
  // be refused.
  EXPECT_EQ(args[security + 1], "2");
  long up = IndexOf(args, "--up");
  ASSERT_GT(up, config);
  // One argument: openvpn splits it into the program and its flag itself.
  EXPECT_EQ(args[up + 1], "/usr/sbin/sorvanevpnd --openvpn-up");
  // A restart reports the DNS the server pushes then.
  EXPECT_GT(IndexOf(args, "--up-restart"), config);
  // IndexOf sees only the first occurrence, so the count is needed to rule out a second,
  // conflicting level further along.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--script-security"), 1);
}
