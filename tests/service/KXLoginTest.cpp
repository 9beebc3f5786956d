#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <vector>

#include <wx/filefn.h>
#include <wx/mstream.h>
#include <wx/zipstrm.h>

#include "ScopedEnvironment.h"
#include "ServiceFixture.h"
#include "TestLoginHost.h"
#include "base/AppState.h"
#include "service/KXLocationList.h"
#include "service/KXLogin.h"

namespace {

const std::string kUnresolvableHost = std::string(64, 'b') + ".invalid";

std::string ZipWith(const char* name, const char* data) {
  wxMemoryOutputStream memory;
  {
    wxZipOutputStream zip(memory);
    auto* entry = new wxZipEntry(name);
    entry->SetName(name, wxPATH_UNIX);
    zip.PutNextEntry(entry);
    zip.Write(data, strlen(data));
  }
  std::string bytes(memory.GetSize(), '\0');
  memory.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

int RequestCount(const char* endpoint) {
  std::ifstream log(TestService::Get().stateDir + "/requests.log");
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(std::string("\"endpoint\": \"") + endpoint + "\"") != std::string::npos)
      ++count;
  return count;
}

class Login : public ::testing::Test {
protected:
  void SetUp() override { kx::AppState::Get().Reset(); }
  void TearDown() override {
    TestService::Get().SetFaults("");
    kx::AppState::Get().Reset();
  }

  // Settings for the demo account plus extra lines.
  std::unique_ptr<TestSettings> Settings(const std::string& extra = "", const std::string& password = "demo-password") {
    return std::make_unique<TestSettings>(folder,
                                          "UserName=demo@sorvane.example\nUserPassword=" + password + "\n" + extra);
  }

  TempFolder folder;
  ScopedLog log;
};

} // namespace

TEST_F(Login, SignsInInstallsTheListAndUnpacksTheConfiguration) {
  auto settings = Settings();
  TestHost host(folder.Path(), *settings);
  ASSERT_EQ(DoDefaultLogin(host, false, true, false), LoginOk);
  EXPECT_TRUE(host.Shown().empty());
  EXPECT_EQ(host.idle, 1);
  EXPECT_EQ(host.disabled, 0);
  EXPECT_EQ(host.password, "demo-password");
  TalCountry* germany = FindLocationByKey(host.locations.tree.Root(), "101");
  ASSERT_NE(germany, nullptr);
  EXPECT_EQ(germany->name, "Germany");
  EXPECT_TRUE(wxFileExists(folder.Path() + "TalConfig.zip"));
  EXPECT_NE(ReadFile(folder.Path() + "kestrum.brevon").find("client"), std::string::npos);
  EXPECT_TRUE(wxFileExists(folder.Path() + "current_cache.dat"));
  // The password never reaches the log.
  ASSERT_FALSE(host.boxes.empty());
  EXPECT_EQ(host.boxes[0].text, "Login attempt with Email / Username demo@sorvane.example");
  const std::string text = log.Text();
  EXPECT_NE(text.find("/api/vpn_config/demo@sorvane.example/****/"), std::string::npos) << text;
  EXPECT_EQ(text.find("demo-password"), std::string::npos) << text;
  EXPECT_EQ(kx::AppState::Get().ExitStatus(), 0);

  // The second sign-in sends the stored archive's digest; the empty reply
  // keeps the archive, which is unpacked again.
  const std::string archive = ReadFile(folder.Path() + "TalConfig.zip");
  wxRemoveFile(folder.Path() + "kestrum.brevon");
  ASSERT_EQ(DoDefaultLogin(host, false, true, false), LoginOk);
  EXPECT_EQ(ReadFile(folder.Path() + "TalConfig.zip"), archive);
  EXPECT_TRUE(wxFileExists(folder.Path() + "kestrum.brevon"));
}

TEST_F(Login, MissingCredentialsSendNothing) {
  auto settings = Settings("", "");
  TestHost host(folder.Path(), *settings);
  const int before = RequestCount("proxies_list");
  EXPECT_EQ(DoDefaultLogin(host, false, true, false), LoginRefused);
  EXPECT_EQ(RequestCount("proxies_list"), before);
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_FALSE(host.boxes[0].shown);
  EXPECT_EQ(host.boxes[0].text, "Cannot log in: the Email / Username or password field is empty");
  EXPECT_EQ(host.idle, 0);
  EXPECT_EQ(kx::AppState::Get().ExitStatus(), -7);
}

TEST_F(Login, ServerRepliesEndInTheirCodeAndMessage) {
  const struct {
    const char* faults;
    int code;
    const char* message; // the start of the box's text
  } cases[] = {
      {R"({"proxies_list": {"body": "error|Your account is suspended"}})", LoginRefused,
       "Error retrieving location list from the Sorvane server: Your account is suspended"},
      {R"({"proxies_list": {"body": "error without detail"}})", LoginRefused,
       "Error retrieving location list from the Sorvane server: "},
      {R"({"proxies_list": {"status": 404}})", LoginNoReply, "Error fetching the location list: \"HTTP response code"},
      {R"({"proxies_list": {"close": true}})", LoginNoReply, "Error fetching the location list: \""},
      {R"({"proxies_list": {"body": ""}})", LoginNoReply, "Error connecting to the main server: Empty response."},
      {R"({"proxies_list": {"body": "<other><proxy key=\"1\"/></other>"}})", LoginUnusable,
       "Error fetching the location list: the list of VPNs is invalid."},
      {R"({"proxies_list": {"body": "not xml at all"}})", LoginUnusable,
       "Error fetching the location list: the list of VPNs is invalid."},
      {R"({"vpn_config": {"body": "this is no zip archive"}})", LoginUnusable,
       "Error connecting to the SorvaneVPN server: Incorrect configuration file."},
  };
  for (const auto& c : cases) {
    TempFolder user;
    TestSettings settings(user, "UserName=demo@sorvane.example\nUserPassword=demo-password\n");
    TestService::Get().SetFaults(c.faults);
    TestHost host(user.Path(), settings);
    EXPECT_EQ(DoDefaultLogin(host, false, true, false), c.code) << c.faults;
    const std::vector<Box> shown = host.Shown();
    ASSERT_EQ(shown.size(), 1u) << c.faults;
    EXPECT_TRUE(shown[0].text.StartsWith(c.message)) << shown[0].text << " / " << c.faults;
    EXPECT_EQ(host.idle, 0) << c.faults;
    EXPECT_EQ(kx::AppState::Get().ExitStatus(), -7);
    kx::AppState::Get().Reset();
  }
}

TEST_F(Login, WrongPasswordIsRefusedWithTheServersReason) {
  auto settings = Settings("", "wrong");
  TestHost host(folder.Path(), *settings);
  EXPECT_EQ(DoDefaultLogin(host, false, true, false), LoginRefused);
  ASSERT_EQ(host.Shown().size(), 1u);
  EXPECT_TRUE(host.Shown()[0].text.EndsWith("server: Invalid email or password")) << host.Shown()[0].text;
  EXPECT_EQ(host.Shown()[0].caption, "Connection error");
}

TEST_F(Login, BadRepliesLoseNothingAlreadyStored) {
  auto settings = Settings();
  TestHost host(folder.Path(), *settings);
  ASSERT_EQ(DoDefaultLogin(host, false, true, false), LoginOk);
  const std::string cache = ReadFile(folder.Path() + "current_cache.dat");
  const std::string archive = ReadFile(folder.Path() + "TalConfig.zip");

  // An unusable list is replaced by the cached one, which still signs in.
  const std::pair<const char*, int> cases[] = {
      {R"({"proxies_list": {"body": "error|Try later"}})", LoginRefused},
      {R"({"proxies_list": {"body": "<kestrum><proxy key=\"\"/></kestrum>"}})", LoginOk},
      {R"({"proxies_list": {"status": 500}})", LoginNoReply}};
  for (auto [faults, code] : cases) {
    TestService::Get().SetFaults(faults);
    EXPECT_EQ(DoDefaultLogin(host, false, true, true), code) << faults;
    EXPECT_EQ(ReadFile(folder.Path() + "current_cache.dat"), cache) << faults;
    EXPECT_EQ(ReadFile(folder.Path() + "TalConfig.zip"), archive) << faults;
    EXPECT_NE(ReadFile(settings->FilePath()).find("UserPassword=demo-password"), std::string::npos);
    EXPECT_TRUE(host.Shown().empty()) << "silent sign-ins show no box";
    EXPECT_NE(FindLocationByKey(host.locations.tree.Root(), "101"), nullptr) << faults;
  }
}

TEST_F(Login, BackgroundRefreshWithoutNetworkUsesCacheAndArchive) {
  auto settings = Settings();
  TestHost host(folder.Path(), *settings);
  ASSERT_EQ(DoDefaultLogin(host, false, true, false), LoginOk);
  TestService::Get().SetFaults(R"({"proxies_list": {"close": true}})");
  host.idle = -1;
  EXPECT_EQ(DoDefaultLogin(host, true, false, true), LoginOk);
  EXPECT_TRUE(host.Shown().empty());
  EXPECT_EQ(host.idle, -1) << "a background refresh leaves the idle state alone";
  // In the foreground the cache is not used.
  EXPECT_EQ(DoDefaultLogin(host, false, true, false), LoginNoReply);
}

TEST_F(Login, EscapingArchiveEntryIsReportedAndTheLoginSucceeds) {
  auto settings = Settings();
  const std::string zip = ZipWith("../outside.txt", "x");
  std::ofstream(TestService::Get().stateDir + "/escaping.zip", std::ios::binary) << zip;
  TestService::Get().SetFaults(R"({"vpn_config": {"body_file": "escaping.zip"}})");
  TestHost host(folder.Path(), *settings);
  EXPECT_EQ(DoDefaultLogin(host, false, true, false), LoginOk);
  ASSERT_EQ(host.Shown().size(), 1u);
  EXPECT_TRUE(
      host.Shown()[0].text.StartsWith("The following configuration files failed to uncompress:\n../outside.txt\n"))
      << host.Shown()[0].text;
  EXPECT_FALSE(wxFileExists(folder.Path() + "../outside.txt"));
}

TEST_F(Login, BrokenProxyFallsBackToADirectRequest) {
  const TestService& service = TestService::Get();
  const struct {
    std::string settings;
  } cases[] = {
      {"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=" + kUnresolvableHost + "\nProxyPort=3128\n"},
      {"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=127.0.0.1\nProxyPort=" + std::to_string(service.httpAuth.port) +
       "\nProxyAuthEnabled=Yes\nProxyUser=user\nProxyPasswd=wrong\n"},
  };
  for (const auto& c : cases) {
    TempFolder user;
    ScopedLog caseLog;
    TestSettings settings(user, "UserName=demo@sorvane.example\nUserPassword=demo-password\n" + c.settings);
    TestHost host(user.Path(), settings);
    const int configRequests = RequestCount("vpn_config");
    EXPECT_EQ(DoDefaultLogin(host, false, true, false), LoginOk) << c.settings;
    EXPECT_TRUE(host.Shown().empty());
    const std::string text = caseLog.Text();
    EXPECT_NE(text.find("Login request failed with proxy data: \""), std::string::npos) << text;
    EXPECT_EQ(text.find("Login request failed without proxy data"), std::string::npos) << text;
    // The configuration request went direct too.
    EXPECT_EQ(RequestCount("vpn_config"), configRequests + 1);
  }
}

TEST_F(Login, ShutdownDuringTheRequestAbandonsTheLogin) {
  auto settings = Settings();
  TestHost host(folder.Path(), *settings);
  host.running = false;
  EXPECT_EQ(DoDefaultLogin(host, false, true, false), LoginUnusable);
  EXPECT_EQ(host.idle, -1);
  EXPECT_NE(log.Text().find("MAINGUI: CKXMainGUI::DoDefaultLogin ignored! The application is not running."),
            std::string::npos);
}
