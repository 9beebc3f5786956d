/*
 * Runs RunSsoLogin against the reference service with real transfers, while DesktopHost stands in
 * for the dialog and records what the user would have seen. The URL goes through xdg-open to a
 * scripted browser, which is steered by environment variables and reports through a log file. That
 * browser runs beside the test, so the fixture waits for its last line before it resets the
 * faults. The cases cover successful sign-ins, refusals, cancelling on either side, network
 * trouble and the replies that end a login with a message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <wx/fileconf.h>

#include "ScopedEnvironment.h"
#include "ServiceFixture.h"
#include "TestLoginHost.h"
#include "base/AppState.h"
#include "platform/Browser.h"
#include "service/KXLocationList.h"
#include "service/KXLogin.h"
#include "service/KXProxySettings.h"
#include "service/SsoLogin.h"

namespace {

using namespace std::chrono_literals;

// The dialog's part with the real transfers, the real xdg-open and the
// stand-in browser; boxes and progress windows are recorded. The user
// cancels the waiting window after cancelAfterChecks polls, when set.
class DesktopHost : public SsoLoginHost {
public:
  // No proxy: settings of no file.
  wxFileConfig settings{wxString(), wxString(), wxString(), wxString(), 0};
  // Counts the session checks as they pass through; other requests leave the counter alone,
  // because the increment stands behind the URL test.
  FetchResult Fetch(const wxString& url) override {
    // With cancelAfterChecks at 3, the third check sets the flag but is still carried out; the
    // cancel shows at the next Pulse. The default 0 never matches, as the counter is already 1 at
    // the first comparison.
    if (url.Contains("action=sso_session_check") && ++checks == cancelAfterChecks)
      cancelled = true;
    return FetchUrl(url, CurrentProxySettings(settings), SsoReplyLimits());
  }
  // A newly opened window starts without a cancel left over from an earlier one.
  void OpenProgress(const wxString&) override { cancelled = false; }
  bool Pulse() override { return !cancelled; }
  void CloseProgress() override {}
  void ProcessPendingEvents() override {}
  // Recording instead of showing lets a case compare both the texts and the number of boxes.
  void ShowError(const wxString& message) override { boxes.push_back(message); }
  bool OpenBrowser(const wxString& url) override {
    // Counted before the attempt, so a browser that fails to open counts too, besides failing the
    // test.
    ++browsers;
    std::string error;
    const bool opened = platform::OpenInBrowser(std::string(url.utf8_str()), &error);
    EXPECT_TRUE(opened) << error;
    return opened;
  }
  // Waits in real time, so a delay in the scripted browser really spans several polls.
  void SleepOneSecond() override { std::this_thread::sleep_for(1s); }

  int cancelAfterChecks = 0;
  bool cancelled = false;
  int checks = 0;
  int browsers = 0;
  std::vector<wxString> boxes;
};

// Used for failure messages only; the brackets show where one box ends and the next begins.
std::string Joined(const std::vector<wxString>& boxes) {
  std::string text;
  for (const wxString& box : boxes)
    text += "[" + std::string(box.utf8_str()) + "]";
  return text;
}

// Lists the paths in the order of the log, which spans the whole run. Callers interested in their
// own request therefore take the last entry.
std::vector<std::string> RequestPaths(const char* endpoint) {
  std::ifstream log(TestService::Get().stateDir + "/requests.log");
  std::vector<std::string> paths;
  for (std::string line; std::getline(log, line);) {
    // A plain text match, so it depends on the exact spacing with which the log writes its JSON.
    if (line.find(std::string("\"endpoint\": \"") + endpoint + "\"") == std::string::npos)
      continue;
    // The searched text is 9 characters long, so start is the first character of the value, which
    // ends at the next quote.
    const size_t start = line.find("\"path\": \"") + 9;
    paths.push_back(line.substr(start, line.find('"', start) - start));
  }
  return paths;
}

class SsoSignOn : public ::testing::Test {
protected:
  void SetUp() override {
    kx::AppState::Get().Reset();
    // xdg-open as on a desktop it knows nothing about: BROWSER decides, and
    // no real browser of a developer's session is ever started.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "SORVANE_SSO_ACTION", "SORVANE_SSO_DELAY"})
      environment.Unset(name);
    // Takes the place of the developer's own choice of browser until the fixture's
    // ScopedEnvironment goes and restores it.
    environment.Set("BROWSER", SORVANE_SSO_BROWSER);
    // Lies in the folder of this case, so the existence of the file tells whether a browser was
    // opened in it.
    environment.Set("SORVANE_SSO_BROWSER_LOG", browserLog);
    environment.Set("SORVANE_SSO_PASSWORD", "demo-password");
  }
  void TearDown() override {
    // The stand-in browser runs on its own: let it finish before the next
    // case changes the replies under it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Cases that opened no browser pass straight through. One that hangs holds up the run for 30
    // seconds at most.
    while (Browsed() && BrowserResult().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    TestService::Get().SetFaults("");
    kx::AppState::Get().Reset();
  }

  bool Browsed() const { return wxFileExists(browserLog); }
  // The stand-in's last line once it is done ("signin 200", "cancel 200",
  // "signin failed: ..."); empty while it runs.
  std::string BrowserResult() const {
    const std::string log = ReadFile(browserLog);
    const size_t last = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    const std::string line = log.substr(last == std::string::npos ? 0 : last + 1);
    // An "open " line means the outcome is still to come. A finished line keeps its line break,
    // which is why the expected values end in one.
    return line.rfind("open ", 0) == 0 ? std::string() : line;
  }

  // Must stay ahead of settings and browserLog, whose initialisers use it.
  TempFolder folder;
  TestSettings settings{folder, ""};
  ScopedEnvironment environment;
  std::string browserLog = folder.Str() + "/browser.log";
};

} // namespace

// Follows the session id to its purpose: stored as a password, it has to log in to the API and
// bring the location list. The second address contains a plus sign, which a form decoder would
// read as a space if it weren't sent as %2B.
TEST_F(SsoSignOn, TheBrowserSignInGivesASessionThatSignsInToTheApi) {
  const struct {
    const char* email;
    const char* password;
    const char* delay; // the stand-in waits, so the client sees the session pending first
    const char* sent;
  } cases[] = {
      {"demo@sorvane.example", "demo-password", "0", "email=demo%40sorvane.example&app_id=19"},
      {"bob+vpn@sorvane.example", "bob-password", "1.5", "email=bob%2Bvpn%40sorvane.example&app_id=19"},
  };
  for (const auto& c : cases) {
    // Without this the second row could read the first row's "signin 200" as its own result.
    std::remove(browserLog.c_str());
    environment.Set("SORVANE_SSO_PASSWORD", c.password);
    environment.Set("SORVANE_SSO_DELAY", c.delay);
    DesktopHost host;
    const wxString session = RunSsoLogin(host, c.email);
    ASSERT_FALSE(session.empty()) << c.email << " " << ReadFile(browserLog);
    EXPECT_TRUE(host.boxes.empty()) << c.email << " " << Joined(host.boxes);
    EXPECT_EQ(host.browsers, 1);
    EXPECT_EQ(BrowserResult(), "signin 200\n") << c.email;
    EXPECT_NE(RequestPaths("sso_login").back().find(c.sent), std::string::npos) << RequestPaths("sso_login").back();
    // A browser delay of 1.5 seconds outlasts the first poll, so a second one is needed before the
    // session becomes valid.
    if (*c.delay != '0') {
      EXPECT_GE(host.checks, 2) << c.email;
    }

    // The login dialog stores the address and "SSO_" + the session id.
    TempFolder user;
    // A new folder for each row keeps the accounts and anything saved for them apart.
    TestSettings account(user, std::string("UserName=") + c.email + "\nUserPassword=SSO_" +
                                   std::string(session.utf8_str()) + "\n");
    // Signs in to the API as the login dialog does after a sign-on.
    TestHost api(user.Path(), account);
    // The texts of the boxes are collected after the call, so a failed login explains itself in
    // the test output.
    const int result = DoDefaultLogin(api, false, true, false);
    std::vector<wxString> shown;
    for (const Box& box : api.Shown())
      shown.push_back(box.text);
    EXPECT_EQ(result, LoginOk) << c.email << " " << Joined(shown);
    EXPECT_NE(FindLocationByKey(api.Locations().tree.Root(), "101"), nullptr) << c.email;
  }
}

// The last address keeps "&app_id=19" as part of the email, so the service looks for a user of
// that name and finds none. A refusal must give exactly one box and end before a browser is
// opened.
TEST_F(SsoSignOn, RefusedSignOnsShowTheServersReasonAndOpenNoBrowser) {
  const std::pair<const char*, const char*> cases[] = {
      {"alice@sorvane.example", "Error performing Single Sign-On: Single Sign-On is not enabled for this account"},
      {"nobody@sorvane.example", "Error performing Single Sign-On:Unknown user"},
      // Percent-encoded, "&" can't add a parameter of its own.
      {"demo@sorvane.example&app_id=19", "Error performing Single Sign-On:Unknown user"},
  };
  for (const auto& [email, message] : cases) {
    DesktopHost host;
    EXPECT_EQ(RunSsoLogin(host, email), "") << email;
    EXPECT_EQ(host.boxes, std::vector<wxString>{message}) << email;
    EXPECT_EQ(host.browsers, 0) << email;
  }
  EXPECT_FALSE(Browsed());
}

// Cancelling in the browser is seen by the client only through its next session check, so the
// message is the one for an expired token.
TEST_F(SsoSignOn, ASignInCancelledInTheBrowserEndsAsAnExpiredToken) {
  environment.Set("SORVANE_SSO_ACTION", "cancel");
  DesktopHost host;
  EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "");
  EXPECT_EQ(host.boxes, std::vector<wxString>{"Error performing Single Sign-On: Token expired, please login again"});
  EXPECT_EQ(BrowserResult(), "cancel 200\n");
}

// The wrong password gets a 403 in the browser but leaves the session pending, so nothing except
// the user's cancel can end the login. A cancel by the user shows no box.
TEST_F(SsoSignOn, ASignInThatNeverCompletesWaitsUntilTheUserCancels) {
  environment.Set("SORVANE_SSO_PASSWORD", "wrong-password");
  DesktopHost host;
  host.cancelAfterChecks = 3;
  EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "");
  EXPECT_TRUE(host.boxes.empty()) << Joined(host.boxes);
  EXPECT_EQ(host.checks, 3);
  EXPECT_EQ(BrowserResult(), "signin 403\n");
}

TEST_F(SsoSignOn, AnSsoServerThatIsDownGivesTheNetworkBox) {
  // Nobody listens on a port from FreePort, so the connection is refused at once instead of
  // running into a timeout.
  environment.Set("SORVANEVPN_SSO_URL", "https://localhost:" + std::to_string(FreePort()));
  DesktopHost host;
  EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "");
  EXPECT_EQ(host.boxes, std::vector<wxString>{"Network error performing Single Sign-On\n\n"
                                              "Please check your internet access and try again."});
  EXPECT_EQ(host.browsers, 0);
}

TEST_F(SsoSignOn, FailedPollsAreSilentAndPollingGoesOn) {
  // The stand-in signs in after a second; the first polls meet a server
  // that drops the connection or answers with an error status.
  environment.Set("SORVANE_SSO_DELAY", "1");
  // The fault applies to the first two checks only; the third gets a genuine reply, hence the
  // lower bound of 3 further down.
  TestService::Get().SetFaults(R"({"sso_session_check": {"close": true, "times": 2}})");
  DesktopHost host;
  EXPECT_FALSE(RunSsoLogin(host, "demo@sorvane.example").empty());
  EXPECT_TRUE(host.boxes.empty()) << Joined(host.boxes);
  EXPECT_GE(host.checks, 3);

  // The second half needs a log and a host of its own, as both the browser's result and the number
  // of checks would otherwise carry over.
  std::remove(browserLog.c_str());
  TestService::Get().SetFaults(R"({"sso_session_check": {"status": 503, "times": 2}})");
  DesktopHost again;
  EXPECT_FALSE(RunSsoLogin(again, "demo@sorvane.example").empty());
  EXPECT_TRUE(again.boxes.empty()) << Joined(again.boxes);
  EXPECT_GE(again.checks, 3);
}

// None of these replies may lead to an opened browser or a single session check. The file URL
// matters most here: it is well formed and comes with a session id, and still must not be passed
// on to the desktop.
TEST_F(SsoSignOn, EveryUnusablePreparationReplyShowsItsBox) {
  // The space after "Sign-On:" tells the two error forms apart: a plain "error|text" reply is
  // shown without it, a JSON error member with it. Missing fields and fields that are empty or not
  // strings have separate messages, so a login_url of 42 counts as empty.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sso_login": {"status": 500}})",
       "Network error performing Single Sign-On\n\nPlease check your internet access and try again."},
      {R"({"sso_login": {"close": true}})",
       "Network error performing Single Sign-On\n\nPlease check your internet access and try again."},
      {R"({"sso_login": {"body": "error|Maintenance until 10:00"}})",
       "Error performing Single Sign-On:Maintenance until 10:00"},
      {R"({"sso_login": {"body": {"error": "Too many attempts"}}})",
       "Error performing Single Sign-On: Too many attempts"},
      {R"({"sso_login": {"body": {"error": false}}})", "Error performing Single Sign-On: Unknown error"},
      {R"({"sso_login": {"body": {}}})", "Error performing Single Sign-On: Missing login URL"},
      {R"({"sso_login": {"body": "<html>gateway</html>", "content_type": "text/html"}})",
       "Error performing Single Sign-On: Missing login URL"},
      {R"({"sso_login": {"body": {"login_url": 42, "session_id": "abc"}}})",
       "Error performing Single Sign-On: Empty login URL"},
      {R"({"sso_login": {"body": {"login_url": "", "session_id": "abc"}}})",
       "Error performing Single Sign-On: Empty login URL"},
      {R"({"sso_login": {"body": {"login_url": "https://localhost/sso/signin?session=abc"}}})",
       "Error performing Single Sign-On: No session ID"},
      {R"({"sso_login": {"body": {"login_url": "https://localhost/sso/signin?session=abc", "session_id": ""}}})",
       "Error performing Single Sign-On: Empty session ID"},
      {R"({"sso_login": {"body": {"login_url": "file:///etc/passwd", "session_id": "abc"}}})",
       "Error performing Single Sign-On: Invalid login URL"},
  };
  for (const auto& [faults, message] : cases) {
    TestService::Get().SetFaults(faults);
    DesktopHost host;
    EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "") << faults;
    // Comparing whole vectors also fails when a second box appears.
    EXPECT_EQ(host.boxes, std::vector<wxString>{wxString::FromUTF8(message)}) << faults;
    EXPECT_EQ(host.browsers, 0) << faults;
    EXPECT_EQ(host.checks, 0) << faults;
  }
  EXPECT_FALSE(Browsed());
}

// Each of these replies ends the polling at the first check, unlike the dropped connections and
// error statuses, which are polled through. The status is compared with regard to case, so "Valid"
// isn't accepted.
TEST_F(SsoSignOn, EveryFinalSessionReplyShowsItsBox) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status": "expired"})", "Error performing Single Sign-On: Token expired, please login again"},
      {R"({"status": "Valid"})", "Unknown error performing Single Sign-On: Invalid status"},
      {R"({"status": ""})", "Error performing Single Sign-On: Empty status"},
      {R"({"status": true})", "Error performing Single Sign-On: Empty status"},
      {R"({})", "Error performing Single Sign-On: Missing status"},
      {R"("error|Session revoked")", "Error performing Single Sign-On:Session revoked"},
      {R"({"error": "Unknown session"})", "Error performing Single Sign-On check: Unknown session"},
  };
  // A browser that does nothing: only the overridden replies decide.
  environment.Set("BROWSER", "true");
  for (const auto& [body, message] : cases) {
    // Wraps the row as the body of the reply: {"status": ""} becomes {"sso_session_check":
    // {"body": {"status": ""}}}. The row with "error|Session revoked" carries its own quotes
    // because it has to be a JSON string there.
    TestService::Get().SetFaults(std::string(R"({"sso_session_check": {"body": )") + body + "}}");
    DesktopHost host;
    EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "") << body;
    EXPECT_EQ(host.boxes, std::vector<wxString>{message}) << body;
    EXPECT_EQ(host.checks, 1) << body;
  }
}
