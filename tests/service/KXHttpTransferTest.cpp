#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <wx/dir.h>
#include <wx/filename.h>

#include "ScopedEnvironment.h"
#include "ServiceFixture.h"
#include "platform/HelperProgram.h"
#include "service/KXHttpTransfer.h"
#include "service/ServiceUrls.h"

namespace {

const char kTextPath[] = "/testconnection/text/";
const char kTextBody[] = "Sorvane connection test: OK\n";

// A host name the resolver refuses without asking any server: its first
// label is longer than DNS allows.
const std::string kUnresolvableHost = std::string(64, 'a') + ".invalid";

ProxySettings Proxy(bool socks, bool socks4, int port, const char* credentials = nullptr) {
  ProxySettings proxy;
  proxy.enabled = true;
  proxy.isSocks = socks;
  proxy.isSocks4 = socks4;
  proxy.address = "127.0.0.1:" + std::to_string(port);
  if (credentials) {
    proxy.authEnabled = true;
    proxy.credentials = credentials;
  }
  return proxy;
}

wxString TextUrl() {
  return TestBaseUrl() + kTextPath;
}

std::string CurlText(CURLcode code) {
  return curl_easy_strerror(code);
}

std::string Utf8(const wxString& text) {
  return std::string(text.utf8_str());
}

// The last request the testbed logged.
std::string LastRequest() {
  std::string log = ReadFile(TestService::Get().stateDir + "/requests.log");
  size_t end = log.find_last_not_of('\n');
  if (end == std::string::npos)
    return std::string();
  size_t start = log.rfind('\n', end);
  return log.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

wxArrayString StoredReports() {
  wxArrayString files;
  wxString folder = TestService::Get().stateDir + "/bugreports";
  if (wxDirExists(folder))
    wxDir::GetAllFiles(folder, &files, "*", wxDIR_FILES);
  files.Sort();
  return files;
}

class Transfer : public ::testing::Test {
protected:
  void TearDown() override { TestService::Get().SetFaults(""); }
};

} // namespace

TEST(ServiceUrls, BuiltInAddressesAreReservedNamesAndTheEnvironmentOverrides) {
  ScopedEnvironment env;
  for (const char* name : {"API_URL", "SSO_URL", "TEST_URL", "WEB_URL", "CA_FILE"})
    env.Unset(std::string("SORVANEVPN_") + name);
  for (const wxString& url : {ApiBaseUrl(), SsoBaseUrl(), TestBaseUrl(), WebBaseUrl()}) {
    EXPECT_TRUE(url.StartsWith("https://")) << url;
    EXPECT_TRUE(url.EndsWith(".example")) << url;
  }
  EXPECT_EQ(ExtraCaFile(), "");

  env.Set("SORVANEVPN_SSO_URL", "https://localhost:1234/");
  env.Set("SORVANEVPN_CA_FILE", "/b.pem");
  EXPECT_EQ(SsoBaseUrl(), "https://localhost:1234");
  EXPECT_EQ(ExtraCaFile(), "/b.pem");
  // The old short prefix is not read.
  env.Set("SORVANE_SSO_URL", "https://localhost:99");
  EXPECT_EQ(SsoBaseUrl(), "https://localhost:1234");
}

TEST_F(Transfer, FetchGetsTheBodyWhateverTheSchemeCase) {
  for (wxString url : {TextUrl(), "HTTPS" + TextUrl().Mid(5)}) {
    FetchResult reply = FetchUrl(url, ProxySettings());
    ASSERT_FALSE(reply.Failed()) << reply.error << " " << url;
    EXPECT_EQ(reply.body, kTextBody);
    EXPECT_EQ(reply.size, static_cast<long>(reply.body.size()));
  }
  EXPECT_NE(LastRequest().find("\"user_agent\": \"SorvaneVPN 2.9.3\""), std::string::npos) << LastRequest();
}

TEST_F(Transfer, FetchThroughEveryKindOfProxy) {
  TestService& service = TestService::Get();
  const struct {
    const char* name;
    ProxyServer& server;
    ProxySettings proxy;
  } cases[] = {
      {"HTTP", service.httpOpen, Proxy(false, false, service.httpOpen.port)},
      {"HTTP with Basic", service.httpAuth, Proxy(false, false, service.httpAuth.port, "user:pass")},
      {"SOCKS4", service.socksOpen, Proxy(true, true, service.socksOpen.port, "anyone")},
      {"SOCKS5", service.socksOpen, Proxy(true, false, service.socksOpen.port)},
      {"SOCKS5 with password", service.socksAuth, Proxy(true, false, service.socksAuth.port, "user:pass")},
  };
  const std::string target = std::to_string(service.testPort);
  for (const auto& c : cases) {
    size_t seen = c.server.process.Output().size();
    FetchResult reply = FetchUrl(TextUrl(), c.proxy);
    EXPECT_EQ(reply.body, kTextBody) << c.name << ": " << reply.error;
    // The proxy itself reports the connection to the server.
    std::string proxyLog = c.server.process.Output().substr(seen);
    EXPECT_NE(proxyLog.find(target), std::string::npos) << c.name << " log:\n" << proxyLog;
  }
}

TEST_F(Transfer, ProxyRefusalsAreErrors) {
  TestService& service = TestService::Get();
  const struct {
    const char* name;
    ProxySettings proxy;
    CURLcode code;
  } cases[] = {
      // The proxy's 407 counts as an HTTP error.
      {"HTTP, wrong password", Proxy(false, false, service.httpAuth.port, "user:wrong"), CURLE_HTTP_RETURNED_ERROR},
      {"HTTP, none given", Proxy(false, false, service.httpAuth.port), CURLE_HTTP_RETURNED_ERROR},
      {"SOCKS5, wrong password", Proxy(true, false, service.socksAuth.port, "user:wrong"), CURLE_PROXY},
      {"SOCKS5, none given", Proxy(true, false, service.socksAuth.port), CURLE_PROXY},
      // Shows that SOCKS4 is what gets spoken.
      {"SOCKS4 to a SOCKS5-only proxy", Proxy(true, true, service.socksAuth.port, "user"), CURLE_PROXY},
  };
  for (const auto& c : cases) {
    FetchResult reply = FetchUrl(TextUrl(), c.proxy);
    EXPECT_EQ(reply.size, -1) << c.name;
    EXPECT_EQ(Utf8(reply.error), CurlText(c.code)) << c.name;
    EXPECT_TRUE(reply.body.empty()) << c.name;
  }
}

TEST_F(Transfer, UnresolvableProxyIsNamedWithItsPort) {
  const struct { bool socks, socks4; } kinds[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& kind : kinds) {
    ProxySettings proxy = Proxy(kind.socks, kind.socks4, 0);
    proxy.address = kUnresolvableHost + ":3128";
    const std::string expected = "Could not resolve the proxy host \"" + kUnresolvableHost +
                                 ":3128\". Please check the proxy settings in Preferences.";
    FetchResult reply = FetchUrl(TextUrl(), proxy);
    EXPECT_EQ(reply.size, -1);
    EXPECT_EQ(Utf8(reply.error), expected) << kind.socks << kind.socks4;

    TempFolder folder;
    wxString file = folder.Write("report.zip", "zip");
    EXPECT_EQ(Utf8(UploadFile(ApiBaseUrl() + "/bugreport/", file, proxy)), expected) << kind.socks << kind.socks4;
  }
}

TEST_F(Transfer, HttpErrorGivesLibcurlTextNeverTheBody) {
  TestService::Get().SetFaults(R"({"text": {"status": 404, "body": "secret page body"}})");
  for (const wxString& url : {TextUrl(), TestBaseUrl() + "/no/such/page"}) {
    FetchResult reply = FetchUrl(url, ProxySettings());
    EXPECT_EQ(reply.size, -1) << url;
    EXPECT_EQ(Utf8(reply.error), CurlText(CURLE_HTTP_RETURNED_ERROR)) << url;
    EXPECT_TRUE(reply.body.empty()) << url;
  }
}

TEST_F(Transfer, EmptyBodyIsSuccessWithSizeZero) {
  TestService::Get().SetFaults(R"({"text": {"body": ""}})");
  FetchResult reply = FetchUrl(TextUrl(), ProxySettings());
  EXPECT_FALSE(reply.Failed()) << reply.error;
  EXPECT_EQ(reply.size, 0);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_TRUE(reply.error.empty());
}

TEST_F(Transfer, ServerMustProveItsIdentity) {
  TestService& service = TestService::Get();
  TempFolder folder;
  wxString file = folder.Write("report.zip", "zip");
  size_t reportsBefore = StoredReports().size();
  const struct {
    const char* name;
    bool trustTestCa;
    std::string base;
  } cases[] = {
      {"CA not trusted", false, service.apiUrl},
      {"name not in the certificate", true,
       "https://127.0.0.1:" + service.apiUrl.substr(service.apiUrl.rfind(':') + 1)},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    if (!c.trustTestCa)
      env.Unset("SORVANEVPN_CA_FILE");
    FetchResult reply = FetchUrl(c.base + "/no/matter", ProxySettings());
    EXPECT_EQ(reply.size, -1) << c.name;
    EXPECT_EQ(Utf8(reply.error), CurlText(CURLE_PEER_FAILED_VERIFICATION)) << c.name;
    EXPECT_EQ(Utf8(UploadFile(c.base + "/bugreport/", file, ProxySettings())), CurlText(CURLE_PEER_FAILED_VERIFICATION))
        << c.name;
  }
  EXPECT_EQ(StoredReports().size(), reportsBefore);
}

TEST_F(Transfer, FetchFollowsRedirects) {
  TestService::Get().SetFaults(R"({"text": {"status": 302, "headers": {"Location": ")" + WebBaseUrl().ToStdString() +
                               R"(/"}}})");
  FetchResult reply = FetchUrl(TextUrl(), ProxySettings());
  ASSERT_FALSE(reply.Failed()) << reply.error;
  EXPECT_NE(reply.body.find("<title>Sorvane</title>"), std::string::npos) << reply.body;
}

TEST_F(Transfer, UploadPostsTheFileAsUserfile) {
  TestService& service = TestService::Get();
  TempFolder folder;
  std::string content("PK\3\4 debug archive \0 with a zero byte", 37);
  wxString file = folder.Write("sorvanevpn-gui_2.9.3_1.zip", content);
  const struct {
    const char* name;
    ProxySettings proxy;
    ProxyServer* server;
  } cases[] = {
      {"direct", ProxySettings(), nullptr},
      {"through an HTTP proxy with Basic", Proxy(false, false, service.httpAuth.port, "user:pass"), &service.httpAuth},
      {"through SOCKS5 with password", Proxy(true, false, service.socksAuth.port, "user:pass"), &service.socksAuth},
  };
  const std::string target = service.apiUrl.substr(service.apiUrl.rfind(':') + 1);
  for (const auto& c : cases) {
    size_t before = StoredReports().size();
    size_t seen = c.server ? c.server->process.Output().size() : 0;
    EXPECT_EQ(UploadFile(ApiBaseUrl() + "/bugreport/", file, c.proxy), "") << c.name;
    if (c.server) {
      EXPECT_NE(c.server->process.Output().substr(seen).find(target), std::string::npos) << c.name;
    }
    wxArrayString reports = StoredReports();
    // The file, then its description.
    ASSERT_EQ(reports.size(), before + 2) << c.name;
    wxString stored = reports[reports.size() - 2];
    EXPECT_TRUE(stored.EndsWith("-sorvanevpn-gui_2.9.3_1.zip")) << stored;
    EXPECT_EQ(ReadFile(stored), content) << c.name;
    std::string description = ReadFile(reports[reports.size() - 1]);
    EXPECT_NE(description.find("\"user_agent\": \"Sorvane LibCurl/1.0\""), std::string::npos) << description;
  }
}

TEST_F(Transfer, UploadDoesNotFollowRedirectsAndCountsThemAsSuccess) {
  // Followed, the redirect would end at a missing page and fail.
  TestService::Get().SetFaults(R"({"bugreport": {"status": 302, "headers": {"Location": "/no/such/page"}}})");
  TempFolder folder;
  wxString file = folder.Write("report.zip", "zip");
  EXPECT_EQ(UploadFile(ApiBaseUrl() + "/bugreport/", file, ProxySettings()), "");
  EXPECT_NE(LastRequest().find("\"method\": \"POST\""), std::string::npos) << LastRequest();
}

TEST_F(Transfer, UploadFailsCleanlyForMissingFileAndHttpError) {
  TempFolder folder;
  size_t before = StoredReports().size();
  EXPECT_EQ(Utf8(UploadFile(ApiBaseUrl() + "/bugreport/", folder.Path() + "missing.zip", ProxySettings())),
            CurlText(CURLE_READ_ERROR));
  wxString file = folder.Write("report.zip", "zip");
  EXPECT_EQ(Utf8(UploadFile(ApiBaseUrl() + "/no/such/page", file, ProxySettings())),
            CurlText(CURLE_HTTP_RETURNED_ERROR));
  EXPECT_EQ(StoredReports().size(), before);
}

TEST_F(Transfer, ProxyOnlyWhereTheRecordSaysSo) {
  // A dead port: any transfer that tried this proxy would fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  ScopedEnvironment env;
  env.ClearProxyVariables();
  env.Set("https_proxy", dead);
  env.Set("HTTPS_PROXY", dead);
  env.Set("all_proxy", dead);
  FetchResult direct = FetchUrl(TextUrl(), ProxySettings());
  EXPECT_EQ(direct.body, kTextBody) << direct.error;

  ProxySettings bypassed = Proxy(false, false, FreePort());
  bypassed.noProxy = "localhost";
  FetchResult reply = FetchUrl(TextUrl(), bypassed);
  EXPECT_EQ(reply.body, kTextBody) << reply.error;
}

TEST_F(Transfer, DetectedSystemProxyCarriesItsCredentials) {
  TestService& service = TestService::Get();
  TempFolder folder;
  TestSettings config(folder, "ProxyEnabled=Yes\nProxyAutoDetect=Yes\nProxyType=HTTP\nProxyHost=127.0.0.1\n"
                              "ProxyPort=1\n");
  ScopedEnvironment env;
  env.ClearProxyVariables();
  env.Set("GSETTINGS_BACKEND", "memory");
  env.Set("https_proxy", "http://user:pass@127.0.0.1:" + std::to_string(service.httpAuth.port));
  size_t seen = service.httpAuth.process.Output().size();
  FetchResult reply = FetchUrl(TextUrl(), CurrentProxySettings(config));
  EXPECT_EQ(reply.body, kTextBody) << reply.error;
  EXPECT_NE(service.httpAuth.process.Output().substr(seen).find(std::to_string(service.testPort)), std::string::npos);
}

// No server can keep a transfer going for ever or fill the client's memory.
TEST_F(Transfer, EveryTransferIsBounded) {
  TestService& service = TestService::Get();
  const std::string self = Utf8(TextUrl());
  const std::string plainHttp = "http" + self.substr(std::string("https").size());
  {
    // A megabyte of zeros that travels as about a kilobyte.
    std::string zeros(1 << 20, '\0');
    FILE* pipe = popen(("gzip -c > '" + service.stateDir + "/bomb.gz'").c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    fwrite(zeros.data(), 1, zeros.size(), pipe);
    ASSERT_EQ(pclose(pipe), 0);
  }
  TransferLimits small;
  small.maxBodyBytes = 64 << 10;
  TransferLimits impatient;
  impatient.stallSeconds = 1;
  const struct {
    const char* name;
    std::string faults;
    TransferLimits limits;
    std::string error;
  } cases[] = {
      {"a redirect loop", R"({"text": {"status": 302, "headers": {"Location": ")" + self + R"("}}})", {},
       CurlText(CURLE_TOO_MANY_REDIRECTS)},
      {"a redirect to plain http", R"({"text": {"status": 302, "headers": {"Location": ")" + plainHttp + R"("}}})",
       {}, CurlText(CURLE_UNSUPPORTED_PROTOCOL)},
      {"a reply larger than allowed", R"({"text": {"body": ")" + std::string(100 << 10, 'x') + R"("}})", small,
       "The server's reply is larger than the 64 kB allowed"},
      {"a small reply that unpacks to a large one",
       R"({"text": {"body_file": "bomb.gz", "headers": {"Content-Encoding": "gzip"}}})", small,
       "The server's reply is larger than the 64 kB allowed"},
      {"a server that stops sending", R"({"text": {"delay": 4}})", impatient, CurlText(CURLE_OPERATION_TIMEDOUT)},
  };
  for (const auto& c : cases) {
    service.SetFaults(c.faults);
    const std::string before = ReadFile(service.stateDir + "/requests.log");
    FetchResult reply = FetchUrl(TextUrl(), ProxySettings(), c.limits);
    EXPECT_TRUE(reply.Failed()) << c.name;
    EXPECT_EQ(reply.body, "") << c.name;
    EXPECT_EQ(Utf8(reply.error), c.error) << c.name;
    if (std::string(c.name) == "a redirect loop") {
      const std::string log = ReadFile(service.stateDir + "/requests.log").substr(before.size());
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << "the request and five redirects";
    }
  }
  service.SetFaults("");
  EXPECT_FALSE(FetchUrl(TextUrl(), ProxySettings(), small).Failed()) << "within the limits all is well";
  // Where the address given is http, http is tried.
  EXPECT_NE(Utf8(FetchUrl(wxString::FromUTF8(plainHttp), ProxySettings()).error),
            CurlText(CURLE_UNSUPPORTED_PROTOCOL));
}

TEST_F(Transfer, StalledRepliesAndSwallowedPacketsEndAtTheirLimits) {
  TestService& service = TestService::Get();
  TransferLimits impatient;
  impatient.stallSeconds = 1;
  impatient.connectSeconds = 1;
  service.SetFaults(R"({"text": {"stall": 5}})");
  EXPECT_EQ(Utf8(FetchUrl(TextUrl(), ProxySettings(), impatient).error), CurlText(CURLE_OPERATION_TIMEDOUT))
      << "headers and five bytes, then silence";
  const wxString hole = wxString::FromUTF8(service.blackholeUrl.c_str()) + kTextPath;
  EXPECT_EQ(Utf8(FetchUrl(hole, ProxySettings(), impatient).error), CurlText(CURLE_OPERATION_TIMEDOUT))
      << "a connect nobody answers";

  // The tests' override lowers the built-in 20 s connect limit.
  ScopedEnvironment env;
  env.Set("SORVANEVPN_TRANSFER_LIMITS", "stall=x,connect=1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Utf8(FetchUrl(hole, ProxySettings()).error), CurlText(CURLE_OPERATION_TIMEDOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(Transfer, TheProgramsEndEndsATransferInFlightAndRefusesNewOnes) {
  // The end can't be undone: it happens in a child of this process.
  TestService::Get().SetFaults(R"({"text": {"stall": 5}})");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread closing([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      platform::EndHelperRuns();
    });
    const FetchResult inFlight = FetchUrl(TextUrl(), ProxySettings());
    closing.join();
    const FetchResult later = FetchUrl(TextUrl(), ProxySettings());
    const std::string ended = "The transfer was ended: the program is closing.";
    _exit(inFlight.Failed() && Utf8(inFlight.error) == ended && later.Failed() && Utf8(later.error) == ended ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
