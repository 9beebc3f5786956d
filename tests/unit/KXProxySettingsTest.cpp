#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <wx/filename.h>

#include "../service/ScopedEnvironment.h"
#include "TestHelpers.h"
#include "service/KXProxySettings.h"

namespace {

// What the record says, in one comparable line.
std::string Describe(const ProxySettings& r) {
  std::string text = r.enabled ? "on" : "off";
  text += !r.isSocks ? " http" : r.isSocks4 ? " socks4" : " socks5";
  text += " [" + std::string(r.address.utf8_str()) + "]";
  if (r.authEnabled)
    text += " auth [" + std::string(r.credentials.utf8_str()) + "]";
  if (!r.noProxy.empty())
    text += " bypass [" + std::string(r.noProxy.utf8_str()) + "]";
  return text;
}

const std::string kCleared = Describe(ProxySettings());

ProxySettings Prefilled() {
  ProxySettings r;
  r.enabled = r.isSocks = r.isSocks4 = r.authEnabled = true;
  r.address = "old:1";
  r.credentials = "old:secret";
  r.noProxy = "old";
  return r;
}

// A system as the detection sees it: environment variables and the output
// of the gsettings calls it makes (absent: gsettings can't be run).
struct FakeSystem {
  std::map<std::string, std::string> env;
  std::optional<std::string> mode;
  std::optional<std::string> listing;

  platform::SystemProxySources Sources() const {
    platform::SystemProxySources sources;
    sources.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    sources.gsettings = [this](const std::vector<std::string>& args) -> std::optional<std::string> {
      if (args == std::vector<std::string>{"get", "org.gnome.system.proxy", "mode"})
        return mode;
      if (args == std::vector<std::string>{"list-recursively", "org.gnome.system.proxy"})
        return listing;
      ADD_FAILURE() << "unexpected gsettings call";
      return std::nullopt;
    };
    return sources;
  }
};

// gsettings' listing of the proxy schemas for a manual GNOME configuration.
std::string GnomeListing(const std::string& httpHost, int httpPort, const std::string& httpsHost, int httpsPort,
                         const std::string& socksHost, int socksPort, const std::string& auth = "false",
                         const std::string& user = "''", const std::string& password = "''") {
  return "org.gnome.system.proxy autoconfig-url 'http://wpad/wpad.dat'\n"
         "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '*.corp', '::1']\n"
         "org.gnome.system.proxy mode 'manual'\n"
         "org.gnome.system.proxy use-same-proxy true\n"
         "org.gnome.system.proxy.ftp host 'ftp.example'\n"
         "org.gnome.system.proxy.ftp port 21\n"
         "org.gnome.system.proxy.http authentication-password " +
         password + "\norg.gnome.system.proxy.http authentication-user " + user +
         "\norg.gnome.system.proxy.http enabled false\n"
         "org.gnome.system.proxy.http host '" +
         httpHost + "'\norg.gnome.system.proxy.http port " + std::to_string(httpPort) +
         "\norg.gnome.system.proxy.http use-authentication " + auth + "\norg.gnome.system.proxy.https host '" +
         httpsHost + "'\norg.gnome.system.proxy.https port " + std::to_string(httpsPort) +
         "\norg.gnome.system.proxy.socks host '" + socksHost + "'\norg.gnome.system.proxy.socks port " +
         std::to_string(socksPort) + "\n";
}

} // namespace

TEST(ProxyChooser, PicksFirstHttpEntryElseFirstSocksEntry) {
  const struct {
    const char* list;
    const char* expected;
  } cases[] = {
      {"ftp=a:21;socks=b:1080;http=c:8080;https=d:8443", "on http [c:8080]"},
      {"socks=b:1080 socks5=e:1081", "on socks4 [b:1080]"},
      {"socks5=e:1081;socks=b:1080", "on socks5 [e:1081]"},
      {"socks5=e:1081;https=d:8443;http=c:8080", "on http [d:8443]"}, // https entries are HTTP proxies
      {"SOCKS5=e:1081", "on socks5 [e:1081]"},
      {"socks4a=f:1080", "on socks4 [f:1080]"},
      {"gw:3128", "on http [gw:3128]"},                  // no type: HTTP
      {"socks5://s:1080;http://h:80", "on http [h:80]"}, // scheme instead of type
      {"socks5://s:1080", "on socks5 [s:1080]"},
      {"ftp=a:21;;  socks=b", "on socks4 [b]"},     // empty tokens, no port
      {"ftp=a:21;gopher=g:70", "off http [old:1]"}, // record untouched
      {"", "off http [old:1]"},
  };
  for (const auto& c : cases) {
    ProxySettings record;
    record.address = "old:1";
    FillBestProxyFromWindowsData(c.list, record);
    EXPECT_EQ(Describe(record), c.expected) << c.list;
  }
}

TEST(ProxyChooser, ChosenEntryReplacesWholeRecord) {
  ProxySettings record = Prefilled();
  EXPECT_TRUE(FillBestProxyFromWindowsData("http=c:8080", record));
  EXPECT_EQ(Describe(record), "on http [c:8080] bypass [old]");

  ProxySettings untouched = Prefilled();
  EXPECT_FALSE(FillBestProxyFromWindowsData("ftp=a:21", untouched));
  EXPECT_EQ(Describe(untouched), Describe(Prefilled()));
}

TEST(ProxyChooser, UnsupportedListIsLoggedWholeAndEmptyListIsNot) {
  ScopedLog log;
  ProxySettings record;
  EXPECT_FALSE(FillBestProxyFromWindowsData("ftp=a:21", record));
  EXPECT_FALSE(FillBestProxyFromWindowsData("", record));
  std::string text = log.Text();
  const std::string line = "Auto-detect: system proxy \"ftp=a:21\" has no supported type (HTTP/SOCKS); ignoring "
                           "and connecting directly.\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("Auto-detect"), text.rfind("Auto-detect")) << text;
}

TEST(ProxySettingsLoad, StoredSettingsMakeTheRecord) {
  const struct {
    const char* settings;
    const char* expected;
  } cases[] = {
      // Blanks, scheme and path go; a port inside the host stays.
      {"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=\" http://gw:3128/path \"\nProxyPort=\"8080 \"\n",
       "on http [gw:3128:8080]"},
      {"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=gw\nProxyPort= \n", "on http [gw]"},
      {"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=gw\nProxyPort=1\nProxyAuthEnabled=Yes\nProxyUser=bob\n"
       "ProxyPasswd=se:cret\n",
       "on http [gw:1] auth [bob:se:cret]"},
      {"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=gw\nProxyAuthEnabled=Yes\nProxyUser=bob\n",
       "on http [gw] auth [bob]"},
      {"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=gw\nProxyAuthEnabled=yes\nProxyUser=bob\nProxyPasswd=pw\n",
       "on http [gw]"},
      {"ProxyEnabled=Yes\nProxyType=SOCKS5\nProxyHost=s\nProxyPort=1080\nProxyAuthEnabled=Yes\nProxyUser=bob\n"
       "ProxyPasswd=pw\n",
       "on socks5 [s:1080] auth [bob:pw]"},
      // No password ever goes to a SOCKS4 proxy.
      {"ProxyEnabled=Yes\nProxyType=SOCKS4\nProxyHost=s\nProxyPort=1080\nProxyAuthEnabled=Yes\nProxyUser=bob\n"
       "ProxyPasswd=pw\n",
       "on socks4 [s:1080] auth [bob]"},
      {"ProxyEnabled=Yes\nProxyType=\nProxyHost=gw\nProxyPort=1\n", kCleared.c_str()},
      {"ProxyEnabled=Yes\nProxyType=socks5\nProxyHost=gw\nProxyPort=1\n", kCleared.c_str()},
      {"ProxyEnabled=yes\nProxyType=HTTP\nProxyHost=gw\nProxyPort=1\n", kCleared.c_str()},
      {"ProxyEnabled=No\nProxyType=HTTP\nProxyHost=gw\nProxyPort=1\n", kCleared.c_str()},
      {"", kCleared.c_str()},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    TestSettings config(folder, c.settings);
    ProxySettings record = Prefilled();
    LoadProxySettings(config, record);
    EXPECT_EQ(Describe(record), c.expected) << c.settings;
  }
}

TEST(ProxySettingsLoad, AutoDetectIgnoresEverythingStored) {
  TempFolder folder;
  TestSettings config(folder, "ProxyEnabled=Yes\nProxyAutoDetect=Yes\nProxyType=SOCKS4\nProxyHost=stored\n"
                              "ProxyPort=1\nProxyAuthEnabled=Yes\nProxyUser=bob\nProxyPasswd=pw\n");
  ScopedEnvironment env;
  env.ClearProxyVariables();
  // GNOME reads as "none": the memory backend holds only the defaults.
  env.Set("GSETTINGS_BACKEND", "memory");

  env.Set("https_proxy", "http://eve:pw2@system:3128");
  EXPECT_EQ(Describe(CurrentProxySettings(config)), "on http [system:3128] auth [eve:pw2]");

  env.Unset("https_proxy");
  EXPECT_EQ(Describe(CurrentProxySettings(config)), kCleared);
}

TEST(SystemProxyDetection, EnvironmentAndGnomeBecomeTheRecord) {
  const std::string manual = GnomeListing("gh", 3128, "ghs", 3129, "gs", 1080);
  const struct {
    const char* name;
    FakeSystem system;
    const char* expected;
  } cases[] = {
      {"https variable with credentials",
       {{{"https_proxy", "http://d%C3%B6e:p%40ss@gw:3128/"}}, "'none'", std::nullopt},
       "on http [gw:3128] auth [d\xC3\xB6"
       "e:p@ss]"},
      {"upper-case variable", {{{"HTTPS_PROXY", "gw:8080"}}, "'none'", std::nullopt}, "on http [gw:8080]"},
      {"lower case wins",
       {{{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}}, "'none'", std::nullopt},
       "on http [low:1]"},
      {"HTTP beats an earlier SOCKS entry",
       {{{"https_proxy", "socks5://s:1080"}, {"http_proxy", "http://h:80"}}, "'none'", std::nullopt},
       "on http [h:80]"},
      {"all_proxy SOCKS5 with remote names",
       {{{"all_proxy", "socks5h://s:1080"}, {"no_proxy", "localhost, .corp"}}, "'none'", std::nullopt},
       "on socks5 [s:1080] bypass [localhost,.corp]"},
      {"SOCKS4 user only",
       {{{"ALL_PROXY", "socks4://bob@s:1080"}}, "'none'", std::nullopt},
       "on socks4 [s:1080] auth [bob]"},
      {"environment before GNOME", {{{"http_proxy", "env:1"}}, "'manual'", manual}, "on http [env:1]"},
      {"unsupported environment falls back to GNOME",
       {{{"all_proxy", "ftp://f:21"}}, "'manual'", manual},
       "on http [gh:3128] bypass [localhost,127.0.0.0/8,corp,::1]"},
      {"GNOME SOCKS is SOCKS5",
       {{}, "'manual'", GnomeListing("", 0, "", 0, "gs", 1080)},
       "on socks5 [gs:1080] bypass [localhost,127.0.0.0/8,corp,::1]"},
      {"GNOME host without port is not a proxy",
       {{}, "'manual'", GnomeListing("gh", 0, "ghs", 443, "", 0)},
       "on http [ghs:443] bypass [localhost,127.0.0.0/8,corp,::1]"},
      {"GNOME HTTP credentials",
       {{}, "'manual'", GnomeListing("gh", 3128, "", 0, "", 0, "true", "'bob'", "'it\\'s'")},
       "on http [gh:3128] auth [bob:it's] bypass [localhost,127.0.0.0/8,corp,::1]"},
      {"GNOME credentials off",
       {{}, "'manual'", GnomeListing("gh", 3128, "", 0, "", 0, "false", "'bob'", "'pw'")},
       "on http [gh:3128] bypass [localhost,127.0.0.0/8,corp,::1]"},
      // Automatic detection on: the manual list is ignored, the script never read.
      {"GNOME automatic", {{}, "'auto'", manual}, kCleared.c_str()},
      {"GNOME none", {{}, "'none'", manual}, kCleared.c_str()},
      {"no gsettings", {{}, std::nullopt, std::nullopt}, kCleared.c_str()},
      {"GNOME listing fails", {{}, "'manual'", std::nullopt}, kCleared.c_str()},
  };
  for (const auto& c : cases) {
    ProxySettings record = Prefilled();
    bool found = DetectSystemProxy(record, platform::ReadSystemProxyConfig(c.system.Sources()));
    EXPECT_EQ(Describe(record), c.expected) << c.name;
    EXPECT_EQ(found, record.enabled) << c.name;
  }
}

TEST(SystemProxyDetection, CredentialsGoOnlyToTheirOwnProxy) {
  FakeSystem system{{{"https_proxy", "socks5://u:p@s:1080"}, {"http_proxy", "http://h:80"}}, "'none'", std::nullopt};
  ProxySettings record;
  ASSERT_TRUE(DetectSystemProxy(record, platform::ReadSystemProxyConfig(system.Sources())));
  EXPECT_EQ(Describe(record), "on http [h:80]");
}

TEST(SystemProxyDetection, AutomaticDetectionHidesTheUserList) {
  platform::SystemProxyConfig config;
  config.userAutoDetect = true;
  config.user.entries = "http=gh:3128";
  ProxySettings record = Prefilled();
  EXPECT_FALSE(DetectSystemProxy(record, config));
  EXPECT_EQ(Describe(record), kCleared);
}

TEST(SystemProxyDetection, ReadsRealGsettingsAndSurvivesItsAbsence) {
  TempFolder folder;
  ScopedEnvironment env;
  env.ClearProxyVariables();
  env.Set("GSETTINGS_BACKEND", "keyfile");
  env.Set("XDG_CONFIG_HOME", folder.Str());
  ASSERT_TRUE(wxFileName::Mkdir(folder.Path() + "glib-2.0/settings", 0700, wxPATH_MKDIR_FULL));
  folder.Write("glib-2.0/settings/keyfile", "[system/proxy]\nmode='manual'\nignore-hosts=['localhost']\n\n"
                                            "[system/proxy/http]\nhost='gh'\nport=3128\nuse-authentication=true\n"
                                            "authentication-user='bob'\nauthentication-password='p w'\n\n"
                                            "[system/proxy/socks]\nhost='gs'\nport=1080\n");

  platform::SystemProxyConfig config = platform::ReadSystemProxyConfig();
  EXPECT_EQ(config.user.entries, "http=gh:3128;socks5=gs:1080");
  EXPECT_EQ(config.user.noProxy, "localhost");
  EXPECT_EQ(config.credentials["gh:3128"], "bob:p w");
  EXPECT_EQ(DetectedProxyLabel(true, true), "Detected HTTP proxy: gh:3128");

  folder.Write("glib-2.0/settings/keyfile", "[system/proxy]\nmode='auto'\n\n[system/proxy/http]\nhost='gh'\n"
                                            "port=3128\n");
  config = platform::ReadSystemProxyConfig();
  EXPECT_TRUE(config.userAutoDetect);
  EXPECT_EQ(config.user.entries, "");

  env.Set("PATH", folder.Str() + "/no-such-folder");
  config = platform::ReadSystemProxyConfig();
  EXPECT_FALSE(config.userAutoDetect);
  EXPECT_EQ(config.user.entries, "");
}

TEST(DetectedProxyLabel, TextFollowsBothBoxesAndTheDetection) {
  auto list = [](const char* entries) {
    platform::SystemProxyConfig config;
    config.machine.entries = entries;
    return config;
  };
  const struct {
    bool enabled, autoDetect;
    platform::SystemProxyConfig config;
    const char* expected;
  } cases[] = {
      {true, true, list("http=gw:3128"), "Detected HTTP proxy: gw:3128"},
      {true, true, list("socks=s:1080"), "Detected SOCKS4 proxy: s:1080"},
      {true, true, list("socks5=s:1081"), "Detected SOCKS5 proxy: s:1081"},
      {true, true, list("ftp=a:21"), "No supported system proxy found - will connect directly."},
      {true, true, list(""), "No supported system proxy found - will connect directly."},
      {true, false, list("http=gw:3128"), ""},
      {false, true, list("http=gw:3128"), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DetectedProxyLabel(c.enabled, c.autoDetect, c.config), c.expected) << c.config.machine.entries;
}
