#include "nettest/NetworkTestChecks.h"

#include <wx/intl.h>
#include <wx/tokenzr.h>

#include "base/KXVersion.h"
#include "nettest/RQItemizedProgressTask.h"

namespace {

wxString ErrorOr(const FetchResult& result) {
  return result.error.empty() ? wxString(_("Unknown error")) : result.error;
}

wxString BodyForMessage(const std::string& body) {
  if (body.size() <= kMaxBodyInMessage)
    return wxString::FromUTF8(body.data(), body.size());
  return wxString::FromUTF8(body.data(), kMaxBodyInMessage) +
         wxString::Format(_(" ... (%zu more bytes)"), body.size() - kMaxBodyInMessage);
}

} // namespace

wxString WebHostOf(const wxString& baseUrl) {
  wxString host = baseUrl;
  const int scheme = host.Find("://");
  if (scheme != wxNOT_FOUND)
    host = host.Mid(scheme + 3);
  return host.BeforeFirst('/');
}

TaskOutcome JudgeDirectCheck(const FetchResult& result, bool directOnly, const wxString& webHost) {
  if (result.size > 0)
    return {TaskSucceeded, _("No error connecting to https://") + webHost + _(" without proxy.")};
  if (result.Failed())
    return {directOnly ? TaskError : TaskWarning,
            _("Error connecting to https://") + webHost + _(" without a proxy: ") + result.error};
  return {TaskWarning, _("Warning: No data returned while connecting to https://") + webHost +
                           _(" without a proxy, but no error returned")};
}

TaskOutcome JudgeProxyCheck(const FetchResult& result, const wxString& webHost) {
  if (result.size > 0)
    return {TaskSucceeded, _("No error connecting to https://") + webHost + _(" via user-defined proxy.")};
  // Only a warning: the next check tries both schemes through the proxy and
  // tells a proxy that refuses CONNECT from one that is unusable, and ends
  // the run with that more useful error.
  if (result.Failed())
    return {TaskWarning, _("Error connecting to https://") + webHost + _(" via user-defined proxy: ") + result.error};
  return {TaskWarning, _("Warning: No data returned while connecting to https://") + webHost +
                           _(" via user-defined proxy, but no error returned")};
}

SchemeCheck JudgeScheme(const wxString& url, const FetchResult& result) {
  const wxString scheme = url.BeforeFirst(':').Upper();
  if (result.size >= 1)
    return {_("No error connecting to ") + KX_COMPANY_NAME + _(" via ") + scheme +
                _(" using the user-defined proxy.\n"),
            TaskProgress, true};
  if (result.Failed())
    return {_("Error connecting to ") + KX_COMPANY_NAME + _(" via ") + scheme + _(" using the user-defined proxy: ") +
                result.error,
            TaskError, false};
  return {_("Warning: No data returned while connecting to ") + KX_COMPANY_NAME + _(" via ") + scheme +
              _(" using the user-defined proxy, but no error returned either"),
          TaskWarning, false};
}

TaskOutcome JudgeSchemes(bool httpOk, bool httpsOk) {
  const wxString lead = _("\nThe connection to ") + KX_COMPANY_NAME + _(" using the user-defined proxy ");
  if (httpOk && httpsOk)
    return {TaskSucceeded, lead + _("succeeded with both schema")};
  if (httpOk)
    return {TaskError, lead +
                           _("succeeded with HTTP but not HTTPS.\nIt appears the proxy CONNECT method which is "
                             "required for ") +
                           KX_PRODUCT_NAME +
                           _(" to function is disallowed by your network policies, corporate proxy or personal "
                             "firewall.\nPlease allow proxy CONNECT (HTTPS mode) in order for ") +
                           KX_PRODUCT_NAME + _(" to function properly.")};
  if (httpsOk)
    return {TaskWarning, lead + _("succeeded with HTTPS but not HTTP")};
  return {TaskError, lead + _("failed via both HTTP and HTTPS")};
}

TaskOutcome JudgeListFetch(const FetchResult& result, bool parsed) {
  const wxString lead = _("Error fetching proxy list from ") + KX_COMPANY_NAME + _("'s server");
  if (result.size > 0) {
    if (parsed)
      return {TaskSucceeded, _("No error fetching proxy list from ") + KX_COMPANY_NAME + _("'s server.")};
    return {TaskError, lead + _(" - Proxy list is invalid: ") + BodyForMessage(result.body)};
  }
  if (result.size == 0)
    return {TaskError, lead + _(": Empty response")};
  return {TaskError, lead + ": " + result.error};
}

TaskOutcome JudgeVerify(const FetchResult& result, const wxString& webHost) {
  if (result.size > 0) {
    if (result.body[0] == '1')
      return {TaskSucceeded, _("No error loading the page.")};
    return {TaskWarning, _("Warning: The page loaded but reports a different IP than the VPN server.")};
  }
  if (result.Failed())
    return {TaskWarning, _("Error performing the web page load test: ") + ErrorOr(result)};
  return {TaskWarning, _("Warning: No data returned while connecting to https://") + webHost +
                           _(" via user-defined proxy, but no error returned")};
}

TaskOutcome JudgeRestored(const FetchResult& result, const wxString& webHost) {
  if (result.size > 0)
    return {TaskSucceeded, _("No error connecting to https://") + webHost + "."};
  if (result.Failed())
    return {TaskError, _("Error connecting to https://") + webHost + " : " + ErrorOr(result)};
  return {TaskWarning,
          _("Warning: No data returned while connecting to https://") + webHost + _(" , but no error returned")};
}

TaskOutcome JudgeTrialEnd(int exitCode, const wxString& lastState) {
  return {TaskError,
          wxString::Format(_("Error connecting to VPN server - process returned %i, last status was \""), exitCode) +
              lastState + "\""};
}

std::optional<TaskOutcome> JudgeEngineStop(const std::optional<wxString>& engineLog, long elapsedSeconds) {
  if (!engineLog)
    return TaskOutcome{TaskWarning, _("Couldn't locate a running VPN session.")};
  wxString text = *engineLog;
  text.Trim(true);
  const wxString lastLine = text.AfterLast('\n');
  if (lastLine.Contains("SIGTERM"))
    return TaskOutcome{TaskSucceeded, _("Correctly disconnected from the VPN")};
  if (elapsedSeconds > 10)
    return TaskOutcome{TaskError, _("The VPN didn't receive the close event in 10 seconds.")};
  return std::nullopt;
}
