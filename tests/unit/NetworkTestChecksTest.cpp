/*
 * Checks the functions that turn the result of one network test step into a status and a message
 * for the user. No network is involved: two helpers build the fetch results by hand, and a result
 * is a failure, an empty reply or a body. Those three cases run through the Judge functions, and
 * what differs from step to step is how serious each case is. The scheme check works in two
 * stages, one verdict for each URL and then a summary of both, while the engine stop check may
 * also give no verdict yet.
 */
#include <gtest/gtest.h>

#include "nettest/NetworkTestChecks.h"
#include "nettest/RQItemizedProgressTask.h"

namespace {

// The size follows the body, so Body("") has size 0: a reply that arrived without data, which is
// judged differently from a failure.
FetchResult Body(const std::string& body) {
  FetchResult r;
  r.size = static_cast<long>(body.size());
  r.body = body;
  return r;
}

FetchResult Failure(const wxString& error) {
  FetchResult r;
  // A size of -1 marks the failure. The error text may be empty, and the messages then say
  // "Unknown error".
  r.size = -1;
  r.error = error;
  return r;
}

const wxString kHost = "www.sorvane.example";

} // namespace

TEST(WebHostOf, DropsTheSchemeAndAnyPath) {
  EXPECT_EQ(WebHostOf("https://www.sorvane.example"), "www.sorvane.example");
  // The port belongs to the host and stays; only the scheme and the path go.
  EXPECT_EQ(WebHostOf("https://localhost:8443/x"), "localhost:8443");
  EXPECT_EQ(WebHostOf("198.18.10.1"), "198.18.10.1");
}

TEST(JudgeDirectCheck, AFailureStopsTheRunOnlyWhenThereIsNoProxyToFallBackOn) {
  struct Case {
    FetchResult result;
    // Decides how serious a failure is: the same failed fetch is an error when this is true and a
    // warning when it is false, with the same text. An empty reply is only a warning even when it
    // is true.
    bool directOnly;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {Body("<html>"), true, TaskSucceeded, "No error connecting to https://www.sorvane.example without proxy."},
      {Failure("Couldn't connect to server"), true, TaskError,
       "Error connecting to https://www.sorvane.example without a proxy: Couldn't connect to server"},
      {Failure("Couldn't connect to server"), false, TaskWarning,
       "Error connecting to https://www.sorvane.example without a proxy: Couldn't connect to server"},
      {Body(""), true, TaskWarning,
       "Warning: No data returned while connecting to https://www.sorvane.example without a proxy, but no error "
       "returned"},
  };
  for (const Case& c : cases) {
    // Names the row in the output when a check in the loop fails.
    SCOPED_TRACE(c.message);
    const TaskOutcome o = JudgeDirectCheck(c.result, c.directOnly, kHost);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.message, c.message);
  }
}

TEST(JudgeProxyCheck, AFailureOnlyWarnsSoTheSchemeCheckCanTellWhy) {
  EXPECT_EQ(JudgeProxyCheck(Body("ok"), kHost).status, TaskSucceeded);
  const TaskOutcome failed = JudgeProxyCheck(Failure("Proxy refused"), kHost);
  // A warning, where the direct check can give an error for a failed fetch.
  EXPECT_EQ(failed.status, TaskWarning);
  EXPECT_EQ(failed.message, "Error connecting to https://www.sorvane.example via user-defined proxy: Proxy refused");
  EXPECT_EQ(JudgeProxyCheck(Body(""), kHost).status, TaskWarning);
}

TEST(JudgeScheme, NamesTheSchemeInCapitals) {
  const SchemeCheck ok = JudgeScheme("http://h/testconnection/text/", Body("x"));
  EXPECT_TRUE(ok.ok);
  // Success counts as progress only, since the final word comes from JudgeSchemes once both
  // schemes have been tried.
  EXPECT_EQ(ok.status, TaskProgress);
  EXPECT_EQ(ok.line, "No error connecting to Sorvane via HTTP using the user-defined proxy.\n");
  const SchemeCheck refused =
      JudgeScheme("https://h/testconnection/text/", Failure("CONNECT tunnel failed, response 403"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, TaskError);
  EXPECT_EQ(refused.line, "Error connecting to Sorvane via HTTPS using the user-defined proxy: CONNECT tunnel failed, "
                          "response 403");
  EXPECT_EQ(JudgeScheme("https://h/", Body("")).status, TaskWarning);
}

TEST(JudgeSchemes, OnlyHttpsMissingGetsTheConnectAdvice) {
  // The first argument stands for HTTP, the second for HTTPS.
  const TaskOutcome both = JudgeSchemes(true, true);
  EXPECT_EQ(both.status, TaskSucceeded);
  EXPECT_EQ(both.message, "\nThe connection to Sorvane using the user-defined proxy succeeded with both schema");

  const TaskOutcome httpOnly = JudgeSchemes(true, false);
  EXPECT_EQ(httpOnly.status, TaskError);
  EXPECT_NE(httpOnly.message.Find("It appears the proxy CONNECT method which is required for SorvaneVPN to function "
                                  "is disallowed"),
            wxNOT_FOUND);
  EXPECT_NE(httpOnly.message.Find("Please allow proxy CONNECT (HTTPS mode) in order for SorvaneVPN to function "
                                  "properly."),
            wxNOT_FOUND);

  // HTTPS alone is enough to go on with, so a missing HTTP is only a warning, while a missing
  // HTTPS is an error.
  EXPECT_EQ(JudgeSchemes(false, true).status, TaskWarning);
  const TaskOutcome neither = JudgeSchemes(false, false);
  EXPECT_EQ(neither.status, TaskError);
  // Compares only the last word of the message.
  EXPECT_EQ(neither.message.AfterLast(' '), "HTTPS");
}

TEST(JudgeListFetch, EveryFailureEndsTheRunAndABadListIsQuoted) {
  EXPECT_EQ(JudgeListFetch(Body("<kestrum/>"), true).message, "No error fetching proxy list from Sorvane's server.");
  // The second argument tells whether the body is a valid list. If it is not, the body is quoted,
  // because it may carry the server's own explanation.
  const TaskOutcome bad = JudgeListFetch(Body("error|Your account is suspended"), false);
  EXPECT_EQ(bad.status, TaskError);
  EXPECT_EQ(bad.message,
            "Error fetching proxy list from Sorvane's server - Proxy list is invalid: error|Your account is suspended");
  // An empty or failed fetch is also passed as not valid, yet the message names the real cause, so
  // the size has to be looked at before the validity.
  EXPECT_EQ(JudgeListFetch(Body(""), false).message, "Error fetching proxy list from Sorvane's server: Empty response");
  EXPECT_EQ(JudgeListFetch(Failure("Timeout was reached"), false).message,
            "Error fetching proxy list from Sorvane's server: Timeout was reached");
}

TEST(JudgeListFetch, AHugeBadReplyIsCutInTheMessage) {
  // The body is 10 characters over the limit, and the message must say that exactly 10 were left
  // out. The 200 in the next check leaves room for the text around the quoted body.
  const TaskOutcome bad = JudgeListFetch(Body(std::string(kMaxBodyInMessage + 10, 'x')), false);
  EXPECT_LT(bad.message.length(), kMaxBodyInMessage + 200);
  EXPECT_TRUE(bad.message.EndsWith("... (10 more bytes)"));
}

TEST(JudgeVerify, OnlyAOneMeansThePageCameThroughTheTunnel) {
  EXPECT_EQ(JudgeVerify(Body("1"), kHost).status, TaskSucceeded);
  const TaskOutcome other = JudgeVerify(Body("0"), kHost);
  // A page that loads but does not answer "1" is a warning, not an error.
  EXPECT_EQ(other.status, TaskWarning);
  EXPECT_EQ(other.message, "Warning: The page loaded but reports a different IP than the VPN server.");
  EXPECT_EQ(JudgeVerify(Failure(""), kHost).message, "Error performing the web page load test: Unknown error");
  EXPECT_EQ(JudgeVerify(Body(""), kHost).status, TaskWarning);
}

TEST(JudgeRestored, AFailureEndsTheRun) {
  EXPECT_EQ(JudgeRestored(Body("x"), kHost).message, "No error connecting to https://www.sorvane.example.");
  const TaskOutcome failed = JudgeRestored(Failure(""), kHost);
  EXPECT_EQ(failed.status, TaskError);
  // This message has a space before the colon, unlike the ones above.
  EXPECT_EQ(failed.message, "Error connecting to https://www.sorvane.example : Unknown error");
  EXPECT_EQ(JudgeRestored(Body(""), kHost).status, TaskWarning);
}

TEST(JudgeTrialEnd, ExitCodeAndLastState) {
  const TaskOutcome o = JudgeTrialEnd(1, "WAIT");
  EXPECT_EQ(o.status, TaskError);
  EXPECT_EQ(o.message, "Error connecting to VPN server - process returned 1, last status was \"WAIT\"");
}

TEST(JudgeEngineStop, TheLastLineMustNameTheStop) {
  struct Case {
    // An empty optional means that no log was found, which is not the same as a log without the
    // stop line.
    std::optional<wxString> log;
    long elapsed;
    // An empty optional means no verdict yet, so the caller has to look again later.
    std::optional<int> status;
  };
  // Only the last line that is not blank counts: the trailing "\r\n\r\n" is skipped, but a SIGTERM
  // line with another line after it is not a stop. Without a stop the verdict stays open up to and
  // including 10 seconds and becomes an error at 11. A missing log gives a warning at once.
  const Case cases[] = {
      {wxString("a\nSIGTERM[hard,] received, process exiting\n"), 1, TaskSucceeded},
      {wxString("SIGTERM received\r\n\r\n"), 0, TaskSucceeded},
      {wxString("SIGTERM received\nInitialization Sequence Completed\n"), 5, std::nullopt},
      {wxString("Initialization Sequence Completed\n"), 10, std::nullopt},
      {wxString("Initialization Sequence Completed\n"), 11, TaskError},
      {std::nullopt, 0, TaskWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log.value_or("(no log)") + wxString::Format(" after %ld s", c.elapsed));
    const std::optional<TaskOutcome> o = JudgeEngineStop(c.log, c.elapsed);
    // Ends the test on a mismatch, so that c.status below is read only when it holds a value.
    ASSERT_EQ(o.has_value(), c.status.has_value());
    if (o) {
      EXPECT_EQ(o->status, *c.status);
    }
  }
  EXPECT_EQ(JudgeEngineStop(wxString("x"), 11)->message, "The VPN didn't receive the close event in 10 seconds.");
  EXPECT_EQ(JudgeEngineStop(std::nullopt, 0)->message, "Couldn't locate a running VPN session.");
}
