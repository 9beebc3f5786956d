/*
 * Puts DebugReports through real transfers to the reference service: a case writes an archive into
 * a temporary folder, hands it to SendDebugReport and lets Uploads deliver the queued results on
 * the test's own thread. Afterwards it checks the log, the files left on disk and what the service
 * stored. Logger and TestService are shared by the whole process, so the fixture resets the log
 * and the faults around each case. Stored reports pile up from case to case, which is why cases
 * compare against a count taken beforehand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <curl/curl.h>

#include <wx/app.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include "ServiceFixture.h"
#include "app/KXReportUpload.h"
#include "app/KXStartup.h"
#include "base/KXLog.h"
#include "misc/KXMiscFunctions.h"
#include "service/ServiceUrls.h"

// Debug archives sent to the reference service, through the real proxies.
namespace {

// Yields full paths, or an empty list while the service has no report folder yet, so a count taken
// before the first upload is simply 0. The cases expect two files per upload, with the archive
// sorting just ahead of its description.
wxArrayString StoredReports() {
  wxArrayString files;
  wxString folder = TestService::Get().stateDir + "/bugreports";
  if (wxDirExists(folder))
    wxDir::GetAllFiles(folder, &files, "*", wxDIR_FILES);
  // wxDir promises no order, while the cases pick reports by index counted from the front or the
  // back.
  files.Sort();
  return files;
}

// The main thread's part: results arrive as queued events and go to the
// uploads, as the application's event table does.
class Uploads : public wxEvtHandler {
public:
  Uploads() {
    Bind(ReportUploadedEvent, [this](wxThreadEvent& event) { reports.OnReportUploaded(event); });
  }

  // Runs the queued results until no upload is left; false after a minute.
  bool RunUntilIdle() {
    // A steady clock keeps the limit at 60 seconds even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // No event loop runs in these tests, so results queued by an upload would stay unhandled
      // without this call. Uploading is asked only after they have been handled.
      wxTheApp->ProcessPendingEvents();
      if (!reports.Uploading())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The wxEvtHandler base is constructed before this member and destroyed after it, so the
  // reference passed here is valid for the member's whole life.
  DebugReports reports{*this};
};

class ReportUpload : public ::testing::Test {
protected:
  void SetUp() override {
    Logger::Get().Reset();
    // A fatal failure here makes the test framework skip the body of the case, so no case runs
    // without its log.
    ASSERT_TRUE(Logger::Get().Open(folder.Path() + "test.log"));
  }
  void TearDown() override {
    Logger::Get().Reset();
    // Runs after a failed ASSERT too, so a forced error status or delay can't leak into the next
    // case.
    TestService::Get().SetFaults("");
  }
  std::string Log() const { return ReadFile(folder.Path() + "test.log"); }
  wxString Archive(const char* stamp, const std::string& content) const {
    return folder.Write(wxString("sorvanevpn-gui_2.9.3_") + stamp + ".zip", content);
  }

  TempFolder folder;
};

// Ends with a newline so that a caller can append further settings lines, as the first case does
// with UserName.
std::string ProxySettingsText(int port, const char* password) {
  return "ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=127.0.0.1\nProxyPort=" + std::to_string(port) +
         "\nProxyAuthEnabled=Yes\nProxyUser=user\nProxyPasswd=" + password + "\n";
}

} // namespace

TEST_F(ReportUpload, ProxyRefusalIsRetriedDirectlyAndTheSentArchiveGoesWithTheDump) {
  const int port = TestService::Get().httpAuth.port;
  TestSettings settings(folder, ProxySettingsText(port, "wrong-secret") + "UserName=demo@sorvane.example\n");
  const wxString archive = Archive("1", "PK archive");
  folder.Write("memory_dump.dmp", "dump");
  const size_t before = StoredReports().size();
  // The proxy writes one output file for the whole run; remembering its length lets the case look
  // only at what was added since.
  const size_t proxySeen = TestService::Get().httpAuth.process.Output().size();

  Uploads uploads;
  uploads.reports.SendDebugReport(archive, settings, folder.Path());
  ASSERT_TRUE(uploads.RunUntilIdle());

  const std::string log = Log();
  const std::string refused =
      "Error uploading debug info to kestrum server using proxy: 127.0.0.1:" + std::to_string(port) + " ( " +
      curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR) + " )\n";
  EXPECT_NE(log.find(refused), std::string::npos) << log;
  EXPECT_NE(log.find("Debug info uploaded to kestrum server without proxy info\n"), std::string::npos) << log;
  // The proxy password must not reach the log, not even when the proxy refuses it.
  EXPECT_EQ(log.find("wrong-secret"), std::string::npos) << log;
  // The proxy really was asked first.
  const std::string proxyLog = TestService::Get().httpAuth.process.Output().substr(proxySeen);
  const std::string api = TestService::Get().apiUrl;
  EXPECT_NE(proxyLog.find("CONNECT localhost:" + api.substr(api.rfind(':') + 1)), std::string::npos) << proxyLog;
  EXPECT_FALSE(wxFileExists(archive));
  EXPECT_FALSE(wxFileExists(folder.Path() + "memory_dump.dmp"));
  // One failed and one successful transfer leave the count at 1; two failures leave it at 2 in the
  // next case.
  EXPECT_EQ(uploads.reports.AttemptCount(), 1);
  wxArrayString reports = StoredReports();
  ASSERT_EQ(reports.size(), before + 2);
  const std::string description = ReadFile(reports[reports.size() - 1]);
  EXPECT_NE(description.find("\"user\": \"demo@sorvane.example\""), std::string::npos) << description;
}

// A status of 500 defeats both the first transfer and the direct retry. With the proxy off the
// first is direct as well and is logged with the proxy name "NONE", yet the retry is still
// expected.
TEST_F(ReportUpload, TwoFailuresKeepTheArchiveAndTheDump) {
  TestService::Get().SetFaults(R"({"bugreport": {"status": 500}})");
  const struct {
    const char* name;
    std::string settings;
    std::string proxyNamed;
  } cases[] = {
      {"proxy off", "", "NONE"},
      {"working proxy", ProxySettingsText(TestService::Get().httpAuth.port, "pass"),
       "127.0.0.1:" + std::to_string(TestService::Get().httpAuth.port)},
  };
  for (const auto& c : cases) {
    TempFolder home;
    TestSettings settings(home, c.settings);
    const wxString archive = home.Write("sorvanevpn-gui_2.9.3_2.zip", "PK");
    home.Write("memory_dump.dmp", "dump");
    // Both rows write to the fixture's one log, so each looks only at the text added after this
    // point.
    const size_t logBefore = Log().size();

    Uploads uploads;
    uploads.reports.SendDebugReport(archive, settings, home.Path());
    ASSERT_TRUE(uploads.RunUntilIdle()) << c.name;

    const std::string log = Log().substr(logBefore);
    const std::string http = curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR);
    size_t at = log.find("Error uploading debug info to kestrum server using proxy: " + c.proxyNamed + " ( " + http);
    EXPECT_NE(at, std::string::npos) << c.name << log;
    // Searching on from the previous match checks the order of the messages too. If an earlier one
    // is missing, at is npos and the later searches fail with it.
    at = log.find("Error uploading debug info to kestrum server without proxy ( " + http + " )\n", at);
    EXPECT_NE(at, std::string::npos) << c.name << log;
    EXPECT_NE(log.find("Error uploading saved debug info file to kestrum server: keeping it.\n", at), std::string::npos)
        << c.name;
    EXPECT_EQ(uploads.reports.AttemptCount(), 2) << c.name;
    EXPECT_TRUE(wxFileExists(archive)) << c.name;
    EXPECT_TRUE(wxFileExists(home.Path() + "memory_dump.dmp")) << c.name;
  }
}

// The limit is inclusive. Both files disappear, but the report count grows by 2 rather than 4,
// which shows that the larger one was deleted without being sent.
TEST_F(ReportUpload, ArchiveAtTheSizeLimitIsSentOneByteOverIsDeleted) {
  const long long limit = kx::startup::kMaxDebugArchiveSize;
  const wxString atLimit = Archive("at-limit", std::string(static_cast<size_t>(limit), 'a'));
  const wxString over = Archive("over", std::string(static_cast<size_t>(limit) + 1, 'b'));
  TestSettings settings(folder, "");
  const size_t before = StoredReports().size();

  Uploads uploads;
  for (const wxString& archive : kx::startup::CollectDebugArchives(folder.Path()))
    uploads.reports.SendDebugReport(archive, settings, folder.Path());
  ASSERT_TRUE(uploads.RunUntilIdle());

  EXPECT_FALSE(wxFileExists(over));
  EXPECT_FALSE(wxFileExists(atLimit));
  wxArrayString reports = StoredReports();
  ASSERT_EQ(reports.size(), before + 2);
  // The last entry is the description, so the archive is the one before it. The service puts a
  // prefix in front of the original name, hence the comparison of the ending only.
  EXPECT_TRUE(reports[reports.size() - 2].EndsWith("-sorvanevpn-gui_2.9.3_at-limit.zip"));
  EXPECT_EQ(wxFileName::GetSize(reports[reports.size() - 2]), wxULongLong(static_cast<unsigned long long>(limit)));
}

TEST_F(ReportUpload, SeveralArchivesAreEachSentAndDeletedInTurn) {
  TestSettings settings(folder, "");
  std::vector<wxString> archives = {Archive("a", "first"), Archive("b", "second"), Archive("c", "third")};
  const size_t before = StoredReports().size();

  Uploads uploads;
  // All three are handed over before any result is processed, so the later ones have to wait for
  // their turn.
  for (const wxString& archive : archives)
    uploads.reports.SendDebugReport(archive, settings, folder.Path());
  ASSERT_TRUE(uploads.RunUntilIdle());

  for (const wxString& archive : archives)
    EXPECT_FALSE(wxFileExists(archive)) << archive;
  wxArrayString reports = StoredReports();
  ASSERT_EQ(reports.size(), before + 6);
  // With two files per upload the archives sit at before, before + 2 and before + 4, and their
  // contents must follow the order of the calls.
  EXPECT_EQ(ReadFile(reports[before]), "first");
  EXPECT_EQ(ReadFile(reports[before + 2]), "second");
  EXPECT_EQ(ReadFile(reports[before + 4]), "third");
}

// Without a UserName setting the user part of the URL and of the description becomes "unknown".
TEST_F(ReportUpload, UrlNamesUnknownUserAndTheIdentity) {
  TestSettings settings(folder, "");
  const size_t before = StoredReports().size();
  Uploads uploads;
  uploads.reports.SendDebugReport(Archive("3", "PK"), settings, folder.Path());
  ASSERT_TRUE(uploads.RunUntilIdle());
  wxArrayString reports = StoredReports();
  ASSERT_EQ(reports.size(), before + 2);
  const std::string description = ReadFile(reports[reports.size() - 1]);
  // The identity text is built from the same folder that was passed to SendDebugReport; another
  // folder could give another text and so another path.
  const std::string expectedPath =
      "/bugreport/unknown/sorvane_vpn:2.9.3/" + Base64OfText(ReportIdentityText(folder.Path()));
  EXPECT_NE(description.find("\"path\": \"" + expectedPath + "\""), std::string::npos) << description;
  EXPECT_NE(description.find("\"user\": \"unknown\""), std::string::npos) << description;
}

TEST_F(ReportUpload, ExitDuringAnUploadWaitsForItAndKeepsTheArchive) {
  // The service holds the reply back for a while.
  TestService::Get().SetFaults(R"({"bugreport": {"delay": 1.5}})");
  TestSettings settings(folder, "");
  const wxString archive = Archive("4", "PK");
  auto started = std::chrono::steady_clock::now();
  {
    Uploads uploads;
    uploads.reports.SendDebugReport(archive, settings, folder.Path());
    // No result has been processed by now, so the upload ends without its outcome being acted
    // upon.
    uploads.reports.WaitForReportThread(true);
    EXPECT_FALSE(uploads.reports.Uploading());
    // Delivers whatever result is still queued: even then the archive must stay and no success may
    // be logged.
    wxTheApp->ProcessPendingEvents();
  }
  // Leaves 100 ms of tolerance below the 1.5 second delay of the reply.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  EXPECT_TRUE(wxFileExists(archive));
  EXPECT_EQ(Log().find("Debug info uploaded"), std::string::npos) << Log();
}
