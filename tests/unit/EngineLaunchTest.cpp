/*
 * Checks what happens between the settings and the start of the engine. MakeLaunchRequest collects
 * settings, folders and server address into a request; BuildEngineArguments turns that into the
 * argument list, and EngineCommandLineText into the one line for the log. The two must agree on
 * the options but differ in quoting and spacing. Other tests cover the address check, the clearing
 * of old files and the writing of the credentials file. The last test compares the argument list
 * with fixture files, so a changed option needs a changed fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <wx/filefn.h>

#include "TestHelpers.h"
#include "vpn/EngineLaunch.h"

namespace {

// The text of the logged command line between "--service ... 0" and "--status".
wxString ProxyStretch(const wxString& line) {
  // The cut starts behind the marker, so its own length is added to the place where it was found.
  // Both markers must be in the line, since Find gives -1 for a text that is not there. With a
  // SOCKS5 proxy the result is " --socks-proxy socks.lan 1080 ", spaces included.
  const int from = line.Find("sorvanevpn_exit_event 0") + static_cast<int>(strlen("sorvanevpn_exit_event 0"));
  const int to = line.Find("--status");
  return line.Mid(from, to - from);
}

} // namespace

// Only an enabled SOCKS5 proxy becomes an engine option. HTTP and SOCKS4 leave nothing in the
// arguments but an extra space in the logged text, which is how their stretch differs from that of
// a proxy that is off. "yes" in small letters does not count as enabled, and neither does an empty
// type give an option.
TEST(EngineLaunch, ProxySettingsDecideTheProxyOption) {
  TempFolder folder;
  const struct {
    const char* settings;
    const char* stretch;
    bool socksInArgs;
  } cases[] = {
      {"ProxyEnabled=Yes\nProxyType=SOCKS5\nProxyHost=socks.lan\nProxyPort=1080\n", " --socks-proxy socks.lan 1080 ",
       true},
      {"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=web.lan\nProxyPort=3128\n", "  ", false},
      {"ProxyEnabled=Yes\nProxyType=SOCKS4\nProxyHost=s4.lan\nProxyPort=1080\n", "  ", false},
      {"ProxyEnabled=No\nProxyType=SOCKS5\nProxyHost=socks.lan\nProxyPort=1080\n", " ", false},
      {"ProxyEnabled=Yes\nProxyType=\n", " ", false},
      {"ProxyEnabled=yes\nProxyType=SOCKS5\nProxyHost=socks.lan\nProxyPort=1080\n", " ", false},
  };
  for (const auto& c : cases) {
    TestSettings config(folder, c.settings);
    EngineLaunchRequest request = MakeLaunchRequest(config, "/opt/sv/", "/home/u/.config/Sorvane/SorvaneVPN/",
                                                    "198.18.1.1", "1194", "", "", false);
    EXPECT_EQ(ProxyStretch(EngineCommandLineText(request)), c.stretch) << c.settings;
    std::vector<wxString> args = BuildEngineArguments(request);
    auto socks = std::find(args.begin(), args.end(), "--socks-proxy");
    // Has to stop the test on a mismatch: the two lines below read the elements after socks, which
    // would lie past the end if the option were missing.
    ASSERT_EQ(socks != args.end(), c.socksInArgs) << c.settings;
    if (c.socksInArgs) {
      EXPECT_EQ(*(socks + 1), "socks.lan");
      EXPECT_EQ(*(socks + 2), "1080");
    }
  }
}

// The user folder has a space in it, which shows the difference between the two forms: the text
// puts quotes around such paths, while the list holds each path as one element without quotes.
TEST(EngineLaunch, CommandLineInItsOrderWithPathsAsSingleArguments) {
  TempFolder folder;
  TestSettings config(folder, "");
  const wxString user = "/home/a b/.config/Sorvane/SorvaneVPN/";
  // The suffix ".test" goes on the name of the credentials file only, not on the log,
  // configuration or status file. The extra options begin with a space of their own.
  EngineLaunchRequest request =
      MakeLaunchRequest(config, "/opt/sv/", user, "vpn.example", "443", ".test", " --verb 5", false);
  // That leading space is kept, which gives the two spaces before --verb. A path in quotes is for
  // the reader of the log; the engine gets the list below.
  EXPECT_EQ(EngineCommandLineText(request),
            wxString("/opt/sv/") + kEngineProgramName + " --remap-usr1 SIGTERM --log \"" + user +
                "sorvanevpnclient.log\" --config \"" + user + "kestrum.brevon\" --auth-user-pass \"" + user +
                "status_log.dat.test\" --remote vpn.example --port 443 --service sorvanevpn_exit_event 0 --status \"" +
                user +
                "sorvanevpn-status.log\" 2 --keepalive 10 600 --redirect-gateway def1 bypass-dhcp --route-delay 5 30 "
                "--tap-sleep 5 --register-dns --dhcp-release --dhcp-renew --show-net-up  --verb 5");
  // The extra text " --verb 5" is split into two elements, and its leading space adds no empty
  // one. Quotes would be wrong here, as they would become part of the file name.
  const std::vector<wxString> expected = {wxString("/opt/sv/") + kEngineProgramName,
                                          "--remap-usr1",
                                          "SIGTERM",
                                          "--log",
                                          user + "sorvanevpnclient.log",
                                          "--config",
                                          user + "kestrum.brevon",
                                          "--auth-user-pass",
                                          user + "status_log.dat.test",
                                          "--remote",
                                          "vpn.example",
                                          "--port",
                                          "443",
                                          "--service",
                                          "sorvanevpn_exit_event",
                                          "0",
                                          "--status",
                                          user + "sorvanevpn-status.log",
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
  // Compares whole lists, so the order and the number of arguments count as well as their text.
  EXPECT_EQ(BuildEngineArguments(request), expected);
}

TEST(EngineLaunch, UpScriptOnlyWhenWrittenAtStartAndStillThere) {
  TempFolder folder;
  TestSettings config(folder, "");
  // Gives true only when both --up and --script-security are in the list. The parameter is passed
  // on as the last argument of MakeLaunchRequest.
  auto hasUp = [&](bool written) {
    std::vector<wxString> args =
        BuildEngineArguments(MakeLaunchRequest(config, "/opt/", folder.Path(), "h.example", "1194", "", "", written));
    return std::find(args.begin(), args.end(), "--up") != args.end() &&
           std::find(args.begin(), args.end(), "--script-security") != args.end();
  };
  // The folder is still empty, so the flag alone must not name a script that does not exist. This
  // check has to come before the file is written.
  EXPECT_FALSE(hasUp(true));
  folder.Write("windows_up.bat", "@echo off\r\n");
  // The reverse case: a script that was merely found in the folder is not run.
  EXPECT_FALSE(hasUp(false));
  EXPECT_TRUE(hasUp(true));
}

// Host and port end up as engine arguments, so anything that could pass for an option or a second
// argument is refused: a leading dash, a space, a slash or shell characters. Dashes inside a name
// and the colons of an IPv6 address are fine. A port is digits only, from 1 to 65535, so "0",
// "65536" and "12a" fail.
TEST(EngineLaunch, ServerAddressChecks) {
  const struct {
    const char* host;
    const char* port;
    bool ok;
  } cases[] = {
      {"198.18.1.1", "1194", true},  {"de1.vpn.example", "1", true},
      {"fd00::1", "65535", true},    {"Host-Name.example", "443", true},
      {"", "1194", false},           {"evil.example --up /tmp/x", "1194", false},
      {"--config", "1194", false},   {"-x", "1194", false},
      {"a;b", "1194", false},        {"a/b", "1194", false},
      {"$(reboot)", "1194", false},  {"h.example", "0", false},
      {"h.example", "99999", false}, {"h.example", "65536", false},
      {"h.example", "", false},      {"h.example", "12a", false},
      {"h.example", "-1", false},    {"h.example", "1194 --verb 9", false},
  };
  for (const auto& c : cases) {
    wxString reason;
    EXPECT_EQ(CheckServerAddress(wxString::FromUTF8(c.host), c.port, &reason), c.ok) << c.host << ":" << c.port;
    // The reason is empty exactly when the address is accepted, so a refusal always comes with a
    // text.
    EXPECT_EQ(reason.empty(), c.ok) << reason;
  }
}

TEST(EngineLaunch, FilesBeforeALaunch) {
  TempFolder folder;
  const EngineFiles files = EngineFiles::In(folder.Path());
  folder.Write("sorvanevpn-status.log", "STATE,CONNECTED\n");
  // A copy from an earlier launch is already there, so the move has to replace it: "older" must be
  // gone afterwards.
  folder.Write("sorvanevpn-status.log.old.log", "older\n");
  folder.Write("status_log.dat", "u\r\np\r\n");
  folder.Write("local_log.dat", "x");
  folder.Write("status_log.dat.test", "trial");
  // Keeps the last status log under its second name and deletes both credentials files, so the new
  // engine starts without an old status or old credentials.
  PrepareEngineFiles(files);
  EXPECT_EQ(ReadFile(files.previousStatus), "STATE,CONNECTED\n");
  EXPECT_FALSE(wxFileExists(files.status));
  EXPECT_FALSE(wxFileExists(files.credentials));
  EXPECT_FALSE(wxFileExists(files.oldCredentials));
  EXPECT_TRUE(wxFileExists(folder.Path() + "status_log.dat.test")) << "another suffix's file stays";

  // Nothing to move or delete is no failure.
  PrepareEngineFiles(files);
  // There was no status log this time, so the copy that was kept must survive. Deleting it before
  // looking for a new one would lose it.
  EXPECT_EQ(ReadFile(files.previousStatus), "STATE,CONNECTED\n");
}

TEST(EngineLaunch, CredentialsFileIsTwoCrLfLinesOwnerOnly) {
  TempFolder folder;
  // Longer than what is written next, so any rest of it would show if the file were overwritten
  // without being cut.
  const wxString path = folder.Write("status_log.dat", "old content that is longer than the new one");
  // Readable by others to begin with: a mode given only when a file is created would not narrow
  // one that already exists.
  SetFileMode(path, 0644);
  ASSERT_TRUE(WriteCredentialsFile(path, wxString::FromUTF8("jörg@example.org"), wxString::FromUTF8("pä&ss wörd")));
  // The user name is written with "_tal19" after it and the password as it is, both in UTF-8.
  EXPECT_EQ(ReadFile(path), "jörg@example.org_tal19\r\npä&ss wörd\r\n");
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(path), 0600);
  }
}

// The lines the engine's own tests accept, one argument a line, program left
// out: the client must build exactly these for a third attempt through a
// SOCKS5 proxy, the second with the kill switch on.
TEST(EngineLaunch, BuildsTheLineTheEngineAccepts) {
  // Only the exact value "Yes" turns blocking on; "No" and "yes" give the plain line.
  // ForwardedTrafficFree=Yes has an effect only together with blocking: alone it gives the plain
  // line as well.
  const struct {
    const char* file;
    const char* block;
  } lines[] = {{"engine-command-line.txt", ""},
               {"engine-command-line.txt", "BlockWithoutVpn=No\n"},
               {"engine-command-line.txt", "BlockWithoutVpn=yes\n"},
               {"engine-command-line-blocking.txt", "BlockWithoutVpn=Yes\n"},
               {"engine-command-line-blocking.txt", "BlockWithoutVpn=Yes\nForwardedTrafficFree=No\n"},
               {"engine-command-line.txt", "ForwardedTrafficFree=Yes\n"},
               {"engine-command-line-forwarded-free.txt", "BlockWithoutVpn=Yes\nForwardedTrafficFree=Yes\n"}};
  for (const auto& c : lines) {
    SCOPED_TRACE(std::string(c.file) + " " + c.block);
    std::vector<wxString> contract;
    {
      // The path is joined by the compiler from two literals, so SORVANE_FIXTURES has to be
      // defined as a quoted string.
      std::ifstream in(std::string(SORVANE_FIXTURES "/") + c.file);
      ASSERT_TRUE(in) << "fixture missing";
      for (std::string line; std::getline(in, line);)
        contract.push_back(wxString::FromUTF8(line));
    }
    TempFolder folder;
    TestSettings config(folder, std::string("ProxyEnabled=Yes\nProxyType=SOCKS5\nProxyHost=socks.lan\nProxyPort=1080\n") +
                                    c.block);
    const EngineLaunchRequest request = MakeLaunchRequest(config, "/opt/sv/", "/home/a b/.config/Sorvane/SorvaneVPN/",
                                                          "198.18.1.1", "1194", "", " --verb 5", false);
    std::vector<wxString> args = BuildEngineArguments(request);
    // Calling front() or erasing the first element is undefined on an empty list, so the test must
    // end here in that case.
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), wxString("/opt/sv/") + kEngineProgramName);
    args.erase(args.begin());
    // Both flags are read from the fixture before the Windows branch changes it; afterwards
    // neither option would be found there.
    const bool block = std::find(contract.begin(), contract.end(), "--block-without-vpn") != contract.end();
    const bool free = std::find(contract.begin(), contract.end(), "--forwarded-traffic-free") != contract.end();
#ifdef _WIN32
    // Windows has no service to hold a kill switch: the choice is openvpn's
    // --block-outside-dns there, in the kill switch's place.
    std::replace(contract.begin(), contract.end(), wxString("--block-without-vpn"), wxString("--block-outside-dns"));
    // Dropped and not replaced, so on Windows both blocking fixtures come down to the same
    // arguments. That is why the text check there needs only block.
    contract.erase(std::remove(contract.begin(), contract.end(), wxString("--forwarded-traffic-free")), contract.end());
    EXPECT_EQ(args, contract);
    EXPECT_EQ(EngineCommandLineText(request).Contains("--show-net-up --block-outside-dns  --verb 5"), block);
    continue;
#endif
    EXPECT_EQ(args, contract);
    // The logged line says what the engine was given.
    EXPECT_EQ(EngineCommandLineText(request).Contains("--show-net-up --block-without-vpn  --verb 5"), block && !free);
    // When forwarded traffic is free, its option stands between --block-without-vpn and the extra
    // text. The shorter text above is then not in the line, hence block && !free there.
    EXPECT_EQ(EngineCommandLineText(request).Contains("--block-without-vpn --forwarded-traffic-free  --verb 5"), free);
  }
}
