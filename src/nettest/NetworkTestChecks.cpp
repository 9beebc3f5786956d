/*
 * Turns the results of the network test's fetches into a task status and a message for the user.
 * The functions do no network work and keep no state, so an outcome depends on the arguments
 * alone. Those judging a fetch look at received data first and at the error after that; most have
 * a separate answer for an empty reply without an error. The choice between warning and error
 * matters beyond the text, since TaskError ends an ItemizedProgressRun while TaskWarning lets the
 * next task start.
 */
#include "nettest/NetworkTestChecks.h"

#include <wx/intl.h>
#include <wx/tokenzr.h>

#include "base/KXVersion.h"
#include "base/Translate.h"
#include "nettest/RQItemizedProgressTask.h"

namespace {

wxString ErrorOr(const FetchResult& result) {
  return result.error.empty() ? wxString(_("Unknown error")) : result.error;
}

// The limit counts bytes, not characters: a body 5 bytes over it is cut there and ends with "(5
// more bytes)".
wxString BodyForMessage(const std::string& body) {
  if (body.size() <= kMaxBodyInMessage)
    return wxString::FromUTF8(body.data(), body.size());
  return wxString::FromUTF8(body.data(), kMaxBodyInMessage) +
         wxString::Format(_(" ... (%zu more bytes)"), body.size() - kMaxBodyInMessage);
}

wxString NoDataViaProxy(const wxString& webHost) {
  return wxString::Format(
      _("Warning: No data returned while connecting to https://%s via user-defined proxy, but no error returned"),
      webHost);
}

} // namespace

// Cuts a base address down to its host. A port stays: "host:8443/path" gives "host:8443", and a
// text without a slash comes back whole.
wxString WebHostOf(const wxString& baseUrl) {
  wxString host = baseUrl;
  const int scheme = host.Find("://");
  // The scheme has to go first, or BeforeFirst would stop at its slashes and return only "https:".
  if (scheme != wxNOT_FOUND)
    host = host.Mid(scheme + 3);
  return host.BeforeFirst('/');
}

TaskOutcome JudgeDirectCheck(const FetchResult& result, bool directOnly, const wxString& webHost) {
  if (result.size > 0)
    return {TaskSucceeded, wxString::Format(_("No error connecting to https://%s without proxy."), webHost)};
  // Without a proxy to try, a failed direct connection is final and ends the run. Otherwise it is
  // a warning, so that the proxy checks still get their turn.
  if (result.Failed())
    return {directOnly ? TaskError : TaskWarning,
            wxString::Format(_("Error connecting to https://%s without a proxy: %s"), webHost, result.error)};
  return {TaskWarning,
          wxString::Format(_("Warning: No data returned while connecting to https://%s without a proxy, but no error "
                             "returned"),
                           webHost)};
}

TaskOutcome JudgeProxyCheck(const FetchResult& result, const wxString& webHost) {
  if (result.size > 0)
    return {TaskSucceeded, wxString::Format(_("No error connecting to https://%s via user-defined proxy."), webHost)};
  // Only a warning: the next check tries both schemes through the proxy and
  // tells a proxy that refuses CONNECT from one that is unusable, and ends
  // the run with that more useful error.
  if (result.Failed())
    return {TaskWarning,
            wxString::Format(_("Error connecting to https://%s via user-defined proxy: %s"), webHost, result.error)};
  return {TaskWarning, NoDataViaProxy(webHost)};
}

// Judges one scheme of the proxy check. The name shown is taken from the address and put in
// capitals, and the last value says whether the scheme worked.
SchemeCheck JudgeScheme(const wxString& url, const FetchResult& result) {
  const wxString scheme = url.BeforeFirst(':').Upper();
  // Success is reported as TaskProgress, which only adds a log line: one working scheme doesn't
  // settle the task yet.
  if (result.size >= 1)
    return {wxString::Format(_("No error connecting to %s via %s using the user-defined proxy.\n"), KX_COMPANY_NAME,
                             scheme),
            TaskProgress, true};
  if (result.Failed())
    return {wxString::Format(_("Error connecting to %s via %s using the user-defined proxy: %s"), KX_COMPANY_NAME,
                             scheme, result.error),
            TaskError, false};
  return {wxString::Format(_("Warning: No data returned while connecting to %s via %s using the user-defined proxy, "
                             "but no error returned either"),
                           KX_COMPANY_NAME, scheme),
          TaskWarning, false};
}

// Combines both schemes into the task's final outcome. HTTPS is the one that counts: without it
// the result is an error even if HTTP works, while a lack of HTTP alone is just a warning.
TaskOutcome JudgeSchemes(bool httpOk, bool httpsOk) {
  if (httpOk && httpsOk)
    return {TaskSucceeded, wxString::Format(_("\nThe connection to %s using the user-defined proxy succeeded with both "
                                              "schema"),
                                            KX_COMPANY_NAME)};
  if (httpOk)
    return {TaskError,
            wxString::Format(_("\nThe connection to %s using the user-defined proxy succeeded with HTTP but not "
                               "HTTPS.\nIt appears the proxy CONNECT method which is required for %s to function is "
                               "disallowed by your network policies, corporate proxy or personal firewall.\nPlease "
                               "allow proxy CONNECT (HTTPS mode) in order for %s to function properly."),
                             KX_COMPANY_NAME, KX_PRODUCT_NAME, KX_PRODUCT_NAME)};
  if (httpsOk)
    return {TaskWarning, wxString::Format(_("\nThe connection to %s using the user-defined proxy succeeded with HTTPS "
                                            "but not HTTP"),
                                          KX_COMPANY_NAME)};
  return {TaskError,
          wxString::Format(_("\nThe connection to %s using the user-defined proxy failed via both HTTP and HTTPS"),
                           KX_COMPANY_NAME)};
}

TaskOutcome JudgeListFetch(const FetchResult& result, bool parsed) {
  if (result.size > 0) {
    // parsed matters only when data arrived. A list that can't be read is quoted in the message,
    // shortened by BodyForMessage.
    if (parsed)
      return {TaskSucceeded, wxString::Format(_("No error fetching proxy list from %s's server."), KX_COMPANY_NAME)};
    return {TaskError, wxString::Format(_("Error fetching proxy list from %s's server - Proxy list is invalid: %s"),
                                        KX_COMPANY_NAME, BodyForMessage(result.body))};
  }
  // An empty reply is an error here, not a warning as in the connection checks, since there is no
  // list to go on with. What remains below is a negative size, reported with the fetch's own error
  // text.
  if (result.size == 0)
    return {TaskError,
            wxString::Format(_("Error fetching proxy list from %s's server: Empty response"), KX_COMPANY_NAME)};
  return {TaskError,
          wxString::Format(_("Error fetching proxy list from %s's server: %s"), KX_COMPANY_NAME, result.error)};
}

TaskOutcome JudgeVerify(const FetchResult& result, const wxString& webHost) {
  if (result.size > 0) {
    // Only the first byte is looked at: '1' means the page saw the VPN server's address. Reading
    // it relies on a positive size meaning that body holds data.
    if (result.body[0] == '1')
      return {TaskSucceeded, _("No error loading the page.")};
    return {TaskWarning, _("Warning: The page loaded but reports a different IP than the VPN server.")};
  }
  // A failure is only a warning, as are the other bad outcomes of this check, so the run goes on
  // to the task after it.
  if (result.Failed())
    return {TaskWarning, _("Error performing the web page load test: ") + ErrorOr(result)};
  return {TaskWarning, NoDataViaProxy(webHost)};
}

TaskOutcome JudgeRestored(const FetchResult& result, const wxString& webHost) {
  if (result.size > 0)
    return {TaskSucceeded, wxString::Format(_("No error connecting to https://%s."), webHost)};
  // Unlike in JudgeVerify, a failure here is an error and ends the run.
  if (result.Failed())
    return {TaskError, wxString::Format(_("Error connecting to https://%s : %s"), webHost, ErrorOr(result))};
  return {
      TaskWarning,
      wxString::Format(_("Warning: No data returned while connecting to https://%s , but no error returned"), webHost)};
}

// An engine that ended during the trial counts as an error whatever its exit code, 0 included.
TaskOutcome JudgeTrialEnd(int exitCode, const wxString& lastState) {
  return {TaskError, wxString::Format(_("Error connecting to VPN server - process returned %i, last status was \"%s\""),
                                      exitCode, lastState)};
}

// Made to be asked repeatedly while the engine shuts down: no value means that nothing is decided
// yet and the caller should ask again later.
std::optional<TaskOutcome> JudgeEngineStop(const std::optional<wxString>& engineLog, long elapsedSeconds) {
  if (!engineLog)
    return TaskOutcome{TaskWarning, _("Couldn't locate a running VPN session.")};
  wxString text = *engineLog;
  // Without this, a log ending in a line feed would give an empty last line and the signal's name
  // would be missed.
  text.Trim(true);
  const wxString lastLine = text.AfterLast('\n');
  // Tested before the time limit, so an engine that stopped late still counts as correctly
  // disconnected.
  if (lastLine.Contains("SIGTERM"))
    return TaskOutcome{TaskSucceeded, _("Correctly disconnected from the VPN")};
  // At exactly 10 seconds the answer is still open; the error comes from 11 on.
  if (elapsedSeconds > 10)
    return TaskOutcome{TaskError, _("The VPN didn't receive the close event in 10 seconds.")};
  return std::nullopt;
}
