/*
 * Checks the argument list that BuildOpenVpnArgs makes from an EngineOptions, the program path and
 * the management socket path. Each test starts from Minimal, changes the options it is about and
 * finds words in the result with IndexOf. Order matters as much as content: what the profile may
 * override stands before --config, and what it must not change stands after it. The tests also fix
 * which options are held back and how a script path is quoted.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "OpenVpnCommand.h"

using engine::BuildOpenVpnArgs;
using engine::EngineOptions;

namespace {

EngineOptions Minimal() {
  EngineOptions o;
  o.logPath = "/run/l.log";
  o.configPath = "/cfg/kestrum.brevon";
  o.credentialsPath = "/cfg/status_log.dat";
  o.remoteHost = "198.18.1.1";
  o.remotePort = 1194;
  o.exitEventName = "sorvanevpn_exit_event";
  o.statusPath = "/cfg/status.log";
  return o;
}

// Matches whole words, so "--log" would not find "--log-append", and the first match counts. A
// missing option gives -1, and index + 1 is then the program path, so the comparisons below fail
// instead of reading outside the vector.
long IndexOf(const std::vector<std::string>& args, const std::string& item) {
  auto it = std::find(args.begin(), args.end(), item);
  return it == args.end() ? -1 : it - args.begin();
}

} // namespace

TEST(OpenVpnCommand, ChosenServerBeforeProfileAndManagementLast) {
  auto args = BuildOpenVpnArgs("/usr/sbin/openvpn", Minimal(), "/run/x/management");
  ASSERT_EQ(args[0], "/usr/sbin/openvpn");
  long remote = IndexOf(args, "--remote");
  long config = IndexOf(args, "--config");
  ASSERT_GE(remote, 0);
  EXPECT_EQ(args[remote + 1], "198.18.1.1");
  EXPECT_EQ(args[remote + 2], "1194");
  EXPECT_EQ(args[config + 1], "/cfg/kestrum.brevon");
  // openvpn tries its remotes in the order given, so the chosen server comes first even when the
  // profile names others.
  EXPECT_LT(remote, config);
  // Connect limits are defaults the profile may override: before --config.
  for (const char* limit : {"--server-poll-timeout", "--connect-timeout", "--hand-window", "--connect-retry-max"}) {
    long at = IndexOf(args, limit);
    EXPECT_GE(at, 0) << limit;
    EXPECT_LT(at, config) << limit;
  }
  // The profile must not be able to move the management interface.
  long management = IndexOf(args, "--management");
  EXPECT_GT(management, config);
  EXPECT_EQ(args[management + 1], "/run/x/management");
  EXPECT_EQ(args[management + 2], "unix");
  for (const char* flag : {"--management-client", "--management-hold", "--management-query-passwords"})
    EXPECT_GT(IndexOf(args, flag), config) << flag;
}

TEST(OpenVpnCommand, WhatIsNeverPassedOn) {
  // Minimal sets the log, status and credentials paths, so their absence below shows that they are
  // held back and not just empty. The port has no option of its own because it is the second word
  // after --remote.
  EngineOptions o = Minimal();
  o.remapUsr1 = "SIGTERM";
  o.keepalive = {10, 600};
  o.redirectGateway = std::vector<std::string>{"def1", "bypass-dhcp"};
  o.verb = 5;
  auto args = BuildOpenVpnArgs("/usr/sbin/openvpn", o, "/run/x/management");
  // Windows-only options, and what the engine does itself: the log, the
  // status file, the credentials (given through the management interface).
  for (const char* absent : {"--service", "--register-dns", "--dhcp-release", "--dhcp-renew", "--show-net-up",
                             "--tap-sleep", "--route-delay", "--log", "--status", "--auth-user-pass", "--port",
                             "--socks-proxy", "--up", "--script-security", "/cfg/status_log.dat", "/run/l.log"})
    EXPECT_EQ(IndexOf(args, absent), -1) << absent;
  long remap = IndexOf(args, "--remap-usr1");
  EXPECT_EQ(args[remap + 1], "SIGTERM");
  long keepalive = IndexOf(args, "--keepalive");
  EXPECT_EQ(args[keepalive + 1], "10");
  EXPECT_EQ(args[keepalive + 2], "600");
  long redirect = IndexOf(args, "--redirect-gateway");
  EXPECT_EQ(args[redirect + 1], "def1");
  EXPECT_EQ(args[redirect + 2], "bypass-dhcp");
  // Given after the profile, the client's choices win over it.
  EXPECT_GT(IndexOf(args, "--verb"), IndexOf(args, "--config"));
}

TEST(OpenVpnCommand, OptionalPartsPassedOnWhenGiven) {
  EngineOptions o = Minimal();
  o.socksProxy = {{"127.0.0.1"}, 1080};
  o.scriptSecurity = 2;
  // The raw path is /home/u/My "Files"/up\script. A backslash goes before each quote and each
  // backslash in it, and quotes around the whole keep the blank from splitting it.
  o.upScript = "/home/u/My \"Files\"/up\\script";
  auto args = BuildOpenVpnArgs("/usr/sbin/openvpn", o, "/run/x/management");
  long socks = IndexOf(args, "--socks-proxy");
  ASSERT_GE(socks, 0);
  EXPECT_EQ(args[socks + 1], "127.0.0.1");
  EXPECT_EQ(args[socks + 2], "1080");
  EXPECT_EQ(args[IndexOf(args, "--script-security") + 1], "2");
  // openvpn parses --up as a command line of its own: the path stays one word.
  EXPECT_EQ(args[IndexOf(args, "--up") + 1], R"("/home/u/My \"Files\"/up\\script")");
}
