/*
 * Checks single sign-on through the browser from the request addresses to the complete run.
 * SsoLoginUrl and SsoSessionCheckUrl build the addresses, and the two Classify functions turn a
 * reply into values or a message. RunSsoLogin joins them: it fetches a login address, opens it in
 * the browser and polls the session until a final status or a cancel. ScriptedHost takes the place
 * of the window, browser, network and clock, so the runs need no server and no real waiting.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "../service/ScopedEnvironment.h"
#include "service/SsoLogin.h"

namespace {

const char* const kSso = "https://sso.test:8443";
// The same address stands inside kPrepared; the two have to change together, since the tests
// expect the browser to get exactly what the reply named.
const char* const kLoginUrl = "https://sso.test:8443/sso/signin?session=5e55";
const char* const kPrepared = R"({"login_url": "https://sso.test:8443/sso/signin?session=5e55", "session_id": "5e55"})";

// Sets the size along with the body and leaves the error alone, as for a request that got through.
FetchResult Reply(const std::string& body) {
  FetchResult result;
  result.size = static_cast<long>(body.size());
  result.body = body;
  return result;
}

// A request that got no reply: an error text and no body.
FetchResult Failure() {
  FetchResult result;
  result.error = "Couldn't connect to server";
  return result;
}

// Plays the window around the sign-on: serves the SSO server's replies in
// order and records what the user would have seen.
class ScriptedHost : public SsoLoginHost {
public:
  FetchResult Fetch(const wxString& url) override {
    // Requests are allowed only between OpenProgress and CloseProgress, so the user can cancel
    // while one runs.
    EXPECT_TRUE(progressOpen) << "a request runs without a progress window";
    fetched.push_back(url);
    // Counted after the address was added, so 1 means the first request. The request still gets
    // its reply; the cancel shows at the next Pulse.
    if (cancelDuringFetch == static_cast<int>(fetched.size()))
      cancelled = true;
    // The action in the address picks the queue: login requests take from one, the remaining
    // requests from the other.
    std::deque<FetchResult>& queue = url.Contains("action=sso_login") ? loginReplies : checkReplies;
    // An unplanned request fails the test here; calling front() on an empty deque would be
    // undefined.
    if (queue.empty()) {
      ADD_FAILURE() << "no reply left for " << url;
      return Failure();
    }
    FetchResult reply = queue.front();
    queue.pop_front();
    return reply;
  }
  void OpenProgress(const wxString& message) override {
    EXPECT_FALSE(progressOpen) << "two progress windows at once";
    progressOpen = true;
    // A new window starts without a cancel, so one made in the first window has to be noticed
    // before the second opens.
    cancelled = false;
    progress.push_back(message);
  }
  bool Pulse() override {
    EXPECT_TRUE(progressOpen) << "pulse without a progress window";
    // False tells the sign-on that the user has cancelled.
    return !cancelled;
  }
  void CloseProgress() override {
    EXPECT_TRUE(progressOpen);
    progressOpen = false;
  }
  void ProcessPendingEvents() override {}
  void ShowError(const wxString& message) override { boxes.push_back(message); }
  bool OpenBrowser(const wxString& url) override {
    opened.push_back(url);
    // Models a user who cancels while the browser is coming up, before the first poll.
    if (cancelInBrowser)
      cancelled = true;
    return browserOpens;
  }
  // Counts without waiting, so the tests run at once and can still check the pace of polling.
  void SleepOneSecond() override { ++sleeps; }

  int Checks() const {
    int count = 0;
    for (const wxString& url : fetched)
      count += url.Contains("action=sso_session_check") ? 1 : 0;
    return count;
  }

  std::deque<FetchResult> loginReplies;
  std::deque<FetchResult> checkReplies;
  int cancelDuringFetch = 0; // the user cancels while this request (1 = first) runs
  bool cancelInBrowser = false;
  bool browserOpens = true;

  std::vector<wxString> fetched;
  std::vector<wxString> progress;
  std::vector<wxString> boxes;
  std::vector<wxString> opened;
  int sleeps = 0;
  bool progressOpen = false;
  bool cancelled = false;
};

// Points the sign-on at the test address through the environment before each test. The classifier
// tests need no address and use plain TEST with suite names of their own.
class SsoLogin : public ::testing::Test {
protected:
  void SetUp() override { environment.Set("SORVANEVPN_SSO_URL", kSso); }
  ScopedEnvironment environment;
};

} // namespace

TEST_F(SsoLogin, RequestValuesArePercentEncoded) {
  // "@" becomes %40 and "+" becomes %2B, as a bare plus could be read as a space. "&" and "=" are
  // encoded too, so "a&app_id=7&x=1" stays one value and the real app_id follows it. "ü" is two
  // bytes in UTF-8 and gives %C3%BC, while "_~.-" pass unchanged.
  const struct {
    const char* email;
    const char* query;
  } cases[] = {
      {"demo@sorvane.example", "email=demo%40sorvane.example&app_id=19"},
      {"bob+vpn@sorvane.example", "email=bob%2Bvpn%40sorvane.example&app_id=19"},
      {"a&app_id=7&x=1", "email=a%26app_id%3D7%26x%3D1&app_id=19"},
      {"no at sign", "email=no%20at%20sign&app_id=19"},
      {"Jürgen_~.-1@x", "email=J%C3%BCrgen_~.-1%40x&app_id=19"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SsoLoginUrl(wxString::FromUTF8(c.email)), wxString(kSso) + "/api/toolsapi/?action=sso_login&" + c.query);
  EXPECT_EQ(SsoSessionCheckUrl("5e55"), wxString(kSso) + "/api/toolsapi/?action=sso_session_check&session_id=5e55");
  // The session id comes from a server reply and is encoded in the same way.
  EXPECT_EQ(SsoSessionCheckUrl("a&b=c"),
            wxString(kSso) + "/api/toolsapi/?action=sso_session_check&session_id=a%26b%3Dc");
}

TEST(SsoLoginReply, EveryShapeGivesItsMessage) {
  const struct {
    FetchResult reply;
    const char* error; // empty: usable
  } cases[] = {
      {Failure(), "Network error performing Single Sign-On\n\nPlease check your internet access and try again."},
      {Reply("error|Unknown user"), "Error performing Single Sign-On:Unknown user"},
      {Reply("error|a|b"), "Error performing Single Sign-On:a|b"},
      {Reply("error|"), "Error performing Single Sign-On:"},
      {Reply(R"({"error": "Single Sign-On is not enabled"})"),
       "Error performing Single Sign-On: Single Sign-On is not enabled"},
      {Reply(R"({"error": 5})"), "Error performing Single Sign-On: Unknown error"},
      {Reply(R"({"Error": "first", "login_url": "https://x/", "session_id": "1"})"),
       "Error performing Single Sign-On: first"},
      {Reply("{}"), "Error performing Single Sign-On: Missing login URL"},
      {Reply(""), "Error performing Single Sign-On: Missing login URL"},
      {Reply("<html>Bad gateway</html>"), "Error performing Single Sign-On: Missing login URL"},
      {Reply("Error|capital E is no error text"), "Error performing Single Sign-On: Missing login URL"},
      {Reply(R"({"login_url": 5, "session_id": "1"})"), "Error performing Single Sign-On: Empty login URL"},
      {Reply(R"({"login_url": "", "session_id": "1"})"), "Error performing Single Sign-On: Empty login URL"},
      {Reply(R"({"login_url": "https://x/"})"), "Error performing Single Sign-On: No session ID"},
      {Reply(R"({"login_url": "https://x/", "session_id": ""})"), "Error performing Single Sign-On: Empty session ID"},
      {Reply(R"({"login_url": "https://x/", "session_id": 7})"), "Error performing Single Sign-On: Empty session ID"},
      {Reply(R"({"login_url": "file:///etc/passwd", "session_id": "1"})"),
       "Error performing Single Sign-On: Invalid login URL"},
      {Reply(R"j({"login_url": "javascript:alert(1)", "session_id": "1"})j"),
       "Error performing Single Sign-On: Invalid login URL"},
      {Reply(R"({"login_url": "-https://x/", "session_id": "1"})"),
       "Error performing Single Sign-On: Invalid login URL"},
      {Reply(R"({"login_url": "https://", "session_id": "1"})"), "Error performing Single Sign-On: Invalid login URL"},
      {Reply(R"({"login_url": "HTTP://x/", "session_id": "1"})"), ""},
      {Reply(R"({"Login_URL": "https://x/s?session=1", "Session_ID": "1"})"), ""},
  };
  for (const auto& c : cases) {
    const SsoLoginReply reply = ClassifySsoLoginReply(c.reply);
    EXPECT_EQ(reply.error, wxString::FromUTF8(c.error)) << c.reply.body;
    // An error leaves both values empty, even when the reply held a good one: the row without a
    // session id gives no login address either. A caller can therefore test any of the three
    // fields.
    EXPECT_EQ(reply.loginUrl.empty(), *c.error != '\0') << c.reply.body;
    EXPECT_EQ(reply.sessionId.empty(), *c.error != '\0') << c.reply.body;
  }
  // A usable reply hands both values on unchanged.
  const SsoLoginReply usable = ClassifySsoLoginReply(Reply(kPrepared));
  EXPECT_EQ(usable.loginUrl, kLoginUrl);
  EXPECT_EQ(usable.sessionId, "5e55");
}

TEST(SsoSessionReply, EveryShapeGivesItsCodeAndMessage) {
  // A failed request counts as pending, so a short network fault does not end the sign-on. The
  // presence of an error key decides, even with null as its value and "valid" beside it. The key
  // "status" matches in any case, but its value exactly: "Valid" is an invalid status. A number or
  // a list counts as an empty status, and text without JSON as a missing one.
  const struct {
    FetchResult reply;
    int code;
    const char* message;
  } cases[] = {
      {Reply(R"({"status": "valid"})"), SsoSessionValid, ""},
      {Reply(R"({"STATUS": "valid"})"), SsoSessionValid, ""},
      {Reply(R"({"status": "pending"})"), SsoSessionPending, ""},
      {Failure(), SsoSessionPending, ""},
      {Reply(R"({"error": "Unknown session"})"), SsoSessionError,
       "Error performing Single Sign-On check: Unknown session"},
      {Reply(R"({"error": null, "status": "valid"})"), SsoSessionError,
       "Error performing Single Sign-On check: Unknown error"},
      {Reply(R"({"status": "expired"})"), SsoSessionExpired,
       "Error performing Single Sign-On: Token expired, please login again"},
      {Reply(R"({"status": "Valid"})"), SsoSessionInvalidStatus,
       "Unknown error performing Single Sign-On: Invalid status"},
      {Reply(R"({"status": "cancelled"})"), SsoSessionInvalidStatus,
       "Unknown error performing Single Sign-On: Invalid status"},
      {Reply(R"({"status": ""})"), SsoSessionEmptyStatus, "Error performing Single Sign-On: Empty status"},
      {Reply(R"({"status": 1})"), SsoSessionEmptyStatus, "Error performing Single Sign-On: Empty status"},
      {Reply(R"({"status": ["valid"]})"), SsoSessionEmptyStatus, "Error performing Single Sign-On: Empty status"},
      {Reply("{}"), SsoSessionMissingStatus, "Error performing Single Sign-On: Missing status"},
      {Reply("valid"), SsoSessionMissingStatus, "Error performing Single Sign-On: Missing status"},
      {Reply(""), SsoSessionMissingStatus, "Error performing Single Sign-On: Missing status"},
      {Reply("error|Session revoked"), SsoSessionErrorText, "Error performing Single Sign-On:Session revoked"},
      {Reply(R"(error|{"status": "valid"})"), SsoSessionErrorText,
       R"(Error performing Single Sign-On:{"status": "valid"})"},
  };
  for (const auto& c : cases) {
    const SsoSessionCheck check = ClassifySsoSessionReply(c.reply);
    EXPECT_EQ(check.code, c.code) << c.reply.body;
    // Valid and pending carry no message; the other codes bring the text for the box.
    EXPECT_EQ(check.message, c.message) << c.reply.body;
  }
}

TEST_F(SsoLogin, OpensTheBrowserAndPollsOncePerSecondUntilTheSessionIsValid) {
  ScriptedHost host;
  host.loginReplies = {Reply(kPrepared)};
  // A failing request in between is silent and the poll goes on.
  host.checkReplies = {Reply(R"({"status": "pending"})"), Failure(), Reply(R"({"status": "pending"})"),
                       Reply(R"({"status": "valid"})")};
  EXPECT_EQ(RunSsoLogin(host, "bob+vpn@sorvane.example"), "5e55");
  EXPECT_TRUE(host.boxes.empty());
  ASSERT_EQ(host.opened.size(), 1u);
  EXPECT_EQ(host.opened[0], kLoginUrl);
  // One login request and four session checks, the failed one included.
  ASSERT_EQ(host.fetched.size(), 5u);
  EXPECT_EQ(host.fetched[0],
            wxString(kSso) + "/api/toolsapi/?action=sso_login&email=bob%2Bvpn%40sorvane.example&app_id=19");
  for (size_t i = 1; i < host.fetched.size(); ++i)
    EXPECT_EQ(host.fetched[i], wxString(kSso) + "/api/toolsapi/?action=sso_session_check&session_id=5e55");
  // Four checks need three waits: the run sleeps between polls and not after the valid one.
  EXPECT_EQ(host.sleeps, 3);
  // The two windows follow each other; the host reports an error if the second opens before the
  // first is closed.
  EXPECT_EQ(host.progress, (std::vector<wxString>{
                               "Please wait while Single Sign-On is being prepared...",
                               "Waiting for the Single Sign-On process to be finished on the browser...",
                           }));
  EXPECT_FALSE(host.progressOpen);
}

TEST_F(SsoLogin, AFinalStatusOtherThanValidShowsItsBoxAndStopsPolling) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status": "expired"})", "Error performing Single Sign-On: Token expired, please login again"},
      {R"({"status": "Valid"})", "Unknown error performing Single Sign-On: Invalid status"},
      {R"({"error": "Unknown session"})", "Error performing Single Sign-On check: Unknown session"},
      {"error|Try later", "Error performing Single Sign-On:Try later"},
  };
  for (const auto& [body, message] : cases) {
    ScriptedHost host;
    host.loginReplies = {Reply(kPrepared)};
    // The pending reply comes first, to show that the final status ends a poll already under way.
    host.checkReplies = {Reply(R"({"status": "pending"})"), Reply(body)};
    EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "") << body;
    // Exactly one box with this text; the empty result tells the caller that there is no session.
    EXPECT_EQ(host.boxes, std::vector<wxString>{message}) << body;
    EXPECT_EQ(host.Checks(), 2) << body;
    // One wait after the pending reply and none after the final one.
    EXPECT_EQ(host.sleeps, 1) << body;
    EXPECT_FALSE(host.progressOpen) << body;
  }
}

TEST_F(SsoLogin, AnUnusablePreparationShowsItsBoxAndNeitherOpensNorPolls) {
  // These cover a failed request, an error text, a login address of the wrong type and one with a
  // scheme that is not allowed.
  for (const FetchResult& reply : {Failure(), Reply("error|Unknown user"), Reply(R"({"login_url": 5})"),
                                   Reply(R"({"login_url": "file:///bin/sh", "session_id": "1"})")}) {
    ScriptedHost host;
    host.loginReplies = {reply};
    EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "") << reply.body;
    EXPECT_EQ(host.boxes.size(), 1u) << reply.body;
    EXPECT_TRUE(host.opened.empty()) << reply.body;
    EXPECT_EQ(host.Checks(), 0) << reply.body;
    // Only the preparing window was shown; the one for waiting on the browser must not appear.
    EXPECT_EQ(host.progress.size(), 1u) << reply.body;
    EXPECT_FALSE(host.progressOpen) << reply.body;
  }
}

TEST_F(SsoLogin, AnEmptyAddressIsRefusedBeforeAnyRequest) {
  ScriptedHost host;
  EXPECT_EQ(RunSsoLogin(host, ""), "");
  // The empty address is caught before a progress window opens, so the box is all the user sees.
  EXPECT_EQ(host.boxes, std::vector<wxString>{"Error performing Single Sign-On - Please enter a valid email."});
  EXPECT_TRUE(host.fetched.empty());
  EXPECT_TRUE(host.progress.empty());

  // Anything else is sent as typed, even without "@".
  ScriptedHost other;
  // An error reply ends this second run after one request, which is enough to see the address that
  // was sent.
  other.loginReplies = {Reply("error|Unknown user")};
  RunSsoLogin(other, " ");
  ASSERT_EQ(other.fetched.size(), 1u);
  // A single space is not empty and goes out as %20.
  EXPECT_TRUE(other.fetched[0].Contains("&email=%20&")) << other.fetched[0];
}

TEST_F(SsoLogin, ACancelEndsTheSignOnQuietlyWhereverItHappens) {
  // cancelDuringFetch counts the login request as well: 2 is the first poll, and 4 is the third,
  // hence three checks in the last row. 0 means that no request is cancelled.
  const struct {
    const char* when;
    int cancelDuringFetch;
    bool cancelInBrowser;
    int opened;
    int checks;
  } cases[] = {
      {"while preparing", 1, false, 0, 0},
      {"while the browser opens", 0, true, 1, 0},
      {"during the first poll", 2, false, 1, 1},
      {"during a later poll", 4, false, 1, 3},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.loginReplies = {Reply(kPrepared)};
    // Five pending replies are more than the three that the longest row uses, so a run ends by its
    // cancel and not for want of replies.
    host.checkReplies.assign(5, Reply(R"({"status": "pending"})"));
    host.cancelDuringFetch = c.cancelDuringFetch;
    host.cancelInBrowser = c.cancelInBrowser;
    EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "") << c.when;
    // The user knows about a cancel of their own, so no box follows.
    EXPECT_TRUE(host.boxes.empty()) << c.when;
    EXPECT_EQ(static_cast<int>(host.opened.size()), c.opened) << c.when;
    EXPECT_EQ(host.Checks(), c.checks) << c.when;
    EXPECT_FALSE(host.progressOpen) << c.when;
  }
}

TEST_F(SsoLogin, ABrowserThatCannotBeOpenedEndsTheSignOnWithABox) {
  ScriptedHost host;
  host.loginReplies = {Reply(kPrepared)};
  // The preparation succeeds here, so the box below can only come from the browser step.
  host.browserOpens = false;
  EXPECT_EQ(RunSsoLogin(host, "demo@sorvane.example"), "");
  EXPECT_EQ(host.boxes, std::vector<wxString>{"Error performing Single Sign-On: The web browser could not be opened"});
  // Without a browser the session could not become valid, so polling must not begin.
  EXPECT_EQ(host.Checks(), 0);
  EXPECT_FALSE(host.progressOpen);
}
