// The engine sorvanevpn.exe itself, run as the client runs it. Wine has no
// tunnel adapter driver: every connection ends at the driver's check.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>

#include "TestHelpers.h"
#include "WinTestHelpers.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
    trimmed.pop_back();
  return trimmed.substr(trimmed.find_last_of('\n') + 1);
}

// The engine in a folder of its own, openvpn.exe beside it or not.
struct Installed {
  TempFolder folder;
  std::string engine;
  explicit Installed(bool withOpenVpn) {
    engine = folder.Str() + "/sorvanevpn.exe";
    CopyFileA(NativePath(SORVANE_ENGINE).c_str(), engine.c_str(), FALSE);
    if (withOpenVpn)
      CopyFileA(NativePath(SORVANE_OPENVPN).c_str(), (folder.Str() + "/openvpn.exe").c_str(), FALSE);
  }
  std::vector<std::string> ClientLine(const std::string& credentials) const {
    const std::string dir = folder.Str() + "/";
    return {"--remap-usr1",
            "SIGTERM",
            "--log",
            dir + "engine.log",
            "--config",
            dir + "profile.ovpn",
            "--auth-user-pass",
            credentials,
            "--remote",
            "198.18.1.1",
            "--port",
            "1194",
            "--service",
            "sorvanevpn_test_engine_exit",
            "0",
            "--status",
            dir + "status.log",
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
            "--verb",
            "5"};
  }
};

} // namespace

TEST(Engine, EndsWithItsOwnCodeAndTheReasonAsTheLogsLastLine) {
  const struct {
    const char* what;
    bool openvpn;
    bool credentials;
    std::vector<std::string> extra;
    int code;
    const char* lastLine;
    bool read; // the credentials were read (a bad command line ends before; the client removes them)
  } cases[] = {
      {"no adapter driver", true, true, {}, 10, "no tunnel driver is installed", true},
      {"no openvpn.exe", false, true, {}, 4, "openvpn.exe is not installed beside the engine", true},
      {"no credentials", true, false, {}, 3, "cannot open the credentials file", true},
      {"the Linux kill switch", true, true, {"--block-without-vpn"}, 2, "the engine on Windows has none", false},
      {"an unknown option", true, true, {"--dev", "tun"}, 2, "unknown option \"--dev\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed installed(c.openvpn);
    const std::string dir = installed.folder.Str() + "/";
    std::ofstream(dir + "profile.ovpn") << "client\nremote 198.18.1.1 1194\n";
    const std::string credentials = dir + "credentials.dat";
    if (c.credentials)
      std::ofstream(credentials, std::ios::binary) << "user\r\nsecret\r\n";
    std::vector<std::string> args = installed.ClientLine(credentials);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(RunProgram(installed.engine, args), c.code);
    const std::string log = ReadAll(dir + "engine.log");
    EXPECT_NE(LastLine(log).find(c.lastLine), std::string::npos) << log;
    EXPECT_NE(LastLine(log).find("exit code " + std::to_string(c.code)), std::string::npos) << log;
    // Read once and gone, whatever the end; never in the log.
    if (c.read) {
      EXPECT_EQ(GetFileAttributesA(credentials.c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(log.find("secret"), std::string::npos);
  }
}

TEST(Engine, TheServicesQuestionsAreRefusedOnWindows) {
  Installed installed(true);
  EXPECT_EQ(RunProgram(installed.engine, {"--kill-switch", "status"}), 2);
  EXPECT_EQ(RunProgram(installed.engine, {"--always-on", "status"}), 2);
}
