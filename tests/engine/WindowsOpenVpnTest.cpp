/*
 * Checks how the client's command line becomes the arguments openvpn.exe gets on Windows, and how
 * adapter component ids choose the driver options. A line goes through ParseEngineArgs, and its
 * options go to BuildWindowsOpenVpnArgs together with a list of driver options. That list has a
 * path of its own: NoteComponentId collects what the ids show in a TunnelDrivers, and
 * DriverArguments turns that into options.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "EngineOptions.h"
#include "WindowsOpenVpn.h"

namespace {

// One argument per line of the fixture, so a path with a space, such as the /home/a b one expected
// below, stays a single argument. A file that can't be opened gives an empty list, not an error
// here.
std::vector<std::string> ClientLine() {
  std::vector<std::string> args;
  std::ifstream in(SORVANE_FIXTURES "/engine-command-line.txt");
  for (std::string line; std::getline(in, line);)
    args.push_back(line);
  return args;
}

} // namespace

// The client's Windows line, as openvpn.exe gets it: the chosen server before
// the profile, the client's options after it, Windows' own options kept, the
// password only through the management interface.
TEST(WindowsOpenVpn, TheClientsLineReachesOpenVpnInOrder) {
  std::vector<std::string> client = ClientLine();
  // Added behind the fixture's own arguments, so they come out after --verb 5 and still ahead of
  // the driver options.
  client.insert(client.end(), {"--script-security", "2", "--up", "C:\\Users\\A~1\\WINDOW~1.BAT"});
  auto parsed = engine::ParseEngineArgs(client);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const std::vector<std::string> expected = {"--server-poll-timeout",
                                             "20",
                                             "--connect-timeout",
                                             "20",
                                             "--hand-window",
                                             "30",
                                             "--connect-retry-max",
                                             "1",
                                             "--remote",
                                             "198.18.1.1",
                                             "1194",
                                             "--config",
                                             "/home/a b/.config/Sorvane/SorvaneVPN/kestrum.brevon",
                                             "--remap-usr1",
                                             "SIGTERM",
                                             "--keepalive",
                                             "10",
                                             "600",
                                             "--redirect-gateway",
                                             "def1",
                                             "bypass-dhcp",
                                             "--socks-proxy",
                                             "socks.lan",
                                             "1080",
                                             "--route-delay",
                                             "5",
                                             "30",
                                             "--tap-sleep",
                                             "5",
                                             "--register-dns",
                                             "--dhcp-release",
                                             "--dhcp-renew",
                                             "--show-net-up",
                                             "--verb",
                                             "5",
                                             "--script-security",
                                             "2",
                                             "--up",
                                             "C:\\Users\\A~1\\WINDOW~1.BAT",
                                             "--windows-driver",
                                             "wintun",
                                             "--auth-user-pass",
                                             "--auth-retry",
                                             "none"};
  // The driver options come in separately from the parsed line and land between the client's
  // options and --auth-user-pass.
  EXPECT_EQ(engine::BuildWindowsOpenVpnArgs(parsed.options, {"--windows-driver", "wintun"}), expected);
}

TEST(WindowsOpenVpn, NoScriptRunsWithoutTheClientsUpScriptAndVerbStaysBounded) {
  auto parsed = engine::ParseEngineArgs({"--log", "l", "--config", "p", "--auth-user-pass", "c", "--remote", "h",
                                         "--port", "1", "--service", "e", "0", "--status", "s", "2", "--verb", "11"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  std::vector<std::string> args = engine::BuildWindowsOpenVpnArgs(parsed.options, {});
  // Gives the argument right after the first match. The loop stops one short of the end so that
  // args[i + 1] exists, which makes an option in last place count as missing.
  auto after = [&args](const std::string& option) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == option)
        return args[i + 1];
    return std::string("(missing)");
  };
  EXPECT_EQ(after("--script-security"), "1");
  // The client asked for 11 and openvpn gets 6, while the 5 in the test above passes unchanged.
  EXPECT_EQ(after("--verb"), "6");
  EXPECT_EQ(after("--up"), "(missing)");
}

TEST(WindowsOpenVpn, DriversFromTheAdaptersComponentIds) {
  const struct {
    std::vector<std::string> ids;
    bool any;
    std::vector<std::string> args;
  } cases[] = {
      {{}, false, {}},
      {{"PCI\\VEN_8086&DEV_100E", "ms_wanarp"}, false, {}},
      {{"root\\tap0901"}, true, {}},
      {{"TAP0901"}, true, {}},
      {{"wintun"}, true, {"--windows-driver", "wintun"}},
      {{"Wintun", "ovpn-dco"}, true, {}},
      {{"tap0901x"}, false, {}},
  };
  for (const auto& c : cases) {
    // New for each case, as ids add up in the object and a driver from an earlier case would count
    // again.
    engine::TunnelDrivers drivers;
    for (const std::string& id : c.ids)
      engine::NoteComponentId(id, &drivers);
    SCOPED_TRACE(c.ids.empty() ? "(none)" : c.ids[0]);
    EXPECT_EQ(drivers.Any(), c.any);
    EXPECT_EQ(engine::DriverArguments(drivers), c.args);
  }
}
