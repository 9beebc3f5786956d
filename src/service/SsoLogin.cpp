/*
 * Runs a browser sign-on as a blocking sequence: request a session, open the returned address,
 * then poll until the session leaves the pending state. The Classify functions turn replies into
 * codes and messages without touching any window, while the two functions that take a host do the
 * fetching, progress and error boxes. Cancelling is noticed only at a pulse, so pulses surround
 * the blocking steps. Whichever function notices the cancel closes the progress window, and its
 * caller must then return without closing it again.
 */
#include "service/SsoLogin.h"

#include <wx/intl.h>

#include "base/Translate.h"
#include "platform/Browser.h"
#include "service/ServiceUrls.h"
#include "service/wxSimpleJSON.h"

namespace {

const char* const kAppId = "19";
const char* const kErrorTextPrefix = "error|";

wxString BodyText(const FetchResult& reply) {
  return wxString::FromUTF8(reply.body.data(), reply.body.size());
}

// The message of an "error|message" reply.
wxString ErrorTextMessage(const wxString& text) {
  // Only the first bar separates, so "error|a|b" gives "a|b".
  return text.AfterFirst('|');
}

} // namespace

wxString SsoLoginUrl(const wxString& email) {
  return SsoBaseUrl() + "/api/toolsapi/?action=sso_login&email=" + PercentEncode(email) + "&app_id=" + kAppId;
}

wxString SsoSessionCheckUrl(const wxString& sessionId) {
  return SsoBaseUrl() + "/api/toolsapi/?action=sso_session_check&session_id=" + PercentEncode(sessionId);
}

SsoLoginReply ClassifySsoLoginReply(const FetchResult& reply) {
  SsoLoginReply result;
  if (reply.Failed()) {
    result.error = _("Network error performing Single Sign-On\n\nPlease check your internet access and try again.");
    return result;
  }
  const wxString text = BodyText(reply);
  // The plain-text error form is not JSON, so it has to be caught before the parser sees the text.
  if (text.StartsWith(kErrorTextPrefix)) {
    result.error = _("Error performing Single Sign-On:") + ErrorTextMessage(text);
    return result;
  }
  const wxSimpleJSON::Ptr document = wxSimpleJSON::ParseDocument(text, true, wxConvUTF8);
  const wxSimpleJSON::Ptr error = document->Member("error");
  const wxSimpleJSON::Ptr loginUrl = document->Member("login_url");
  const wxSimpleJSON::Ptr sessionId = document->Member("session_id");
  // The order decides which message is shown: an error named by the server beats missing fields,
  // and the address is checked for its form only once both values are known to be non-empty. Both
  // results are filled in only in the last branch, so an empty error means that address and
  // session id are usable.
  if (error->Exists())
    result.error = _("Error performing Single Sign-On: ") + error->AsText(_("Unknown error"), wxConvUTF8);
  else if (!loginUrl->Exists())
    result.error = _("Error performing Single Sign-On: Missing login URL");
  else if (loginUrl->AsText("", wxConvUTF8).empty())
    result.error = _("Error performing Single Sign-On: Empty login URL");
  else if (!sessionId->Exists())
    result.error = _("Error performing Single Sign-On: No session ID");
  else if (sessionId->AsText("", wxConvUTF8).empty())
    result.error = _("Error performing Single Sign-On: Empty session ID");
  else if (!platform::IsWebAddress(std::string(loginUrl->AsText("", wxConvUTF8).utf8_str())))
    result.error = _("Error performing Single Sign-On: Invalid login URL");
  else {
    result.loginUrl = loginUrl->AsText("", wxConvUTF8);
    result.sessionId = sessionId->AsText("", wxConvUTF8);
  }
  return result;
}

SsoSessionCheck ClassifySsoSessionReply(const FetchResult& reply) {
  if (reply.Failed())
    return {SsoSessionPending, {}};
  const wxString text = BodyText(reply);
  if (text.StartsWith(kErrorTextPrefix))
    return {SsoSessionErrorText, _("Error performing Single Sign-On:") + ErrorTextMessage(text)};
  const wxSimpleJSON::Ptr document = wxSimpleJSON::ParseDocument(text, true, wxConvUTF8);
  const wxSimpleJSON::Ptr error = document->Member("error");
  if (error->Exists())
    return {SsoSessionError,
            _("Error performing Single Sign-On check: ") + error->AsText(_("Unknown error"), wxConvUTF8)};
  const wxSimpleJSON::Ptr status = document->Member("status");
  if (!status->Exists())
    return {SsoSessionMissingStatus, _("Error performing Single Sign-On: Missing status")};
  // Compared exactly: "Valid" is no valid status.
  const wxString value = status->AsText("", wxConvUTF8);
  if (value.empty())
    return {SsoSessionEmptyStatus, _("Error performing Single Sign-On: Empty status")};
  if (value == "valid")
    return {SsoSessionValid, {}};
  if (value == "pending")
    return {SsoSessionPending, {}};
  if (value == "expired")
    return {SsoSessionExpired, _("Error performing Single Sign-On: Token expired, please login again")};
  // Any other text lands here, including "Valid" with a capital, and ends the polling.
  return {SsoSessionInvalidStatus, _("Unknown error performing Single Sign-On: Invalid status")};
}

int CheckSsoSession(SsoLoginHost& host, const wxString& sessionId) {
  const wxString url = SsoSessionCheckUrl(sessionId);
  if (!host.Pulse()) {
    host.CloseProgress();
    return SsoSessionCancelled;
  }
  host.ProcessPendingEvents();
  const FetchResult reply = host.Fetch(url);
  // Fetch blocks, so a cancel made meanwhile shows up only now; the reply is then dropped unread,
  // even if it said the session was valid.
  if (!host.Pulse()) {
    host.CloseProgress();
    return SsoSessionCancelled;
  }
  host.ProcessPendingEvents();
  const SsoSessionCheck check = ClassifySsoSessionReply(reply);
  // Valid and pending carry no message, so the regular polls pass without a box.
  if (!check.message.empty())
    host.ShowError(check.message);
  return check.code;
}

wxString RunSsoLogin(SsoLoginHost& host, const wxString& email) {
  if (email.empty()) {
    host.ShowError(_("Error performing Single Sign-On - Please enter a valid email."));
    return wxString();
  }
  // A cancel seen at any pulse below ends the sign-on without a box.
  auto cancelled = [&host] {
    if (host.Pulse())
      return false;
    host.CloseProgress();
    return true;
  };

  host.OpenProgress(_("Please wait while Single Sign-On is being prepared..."));
  // The results of these two pulses are ignored; a cancel is picked up by the check after the
  // fetch.
  host.Pulse();
  const wxString url = SsoLoginUrl(email);
  host.Pulse();
  host.ProcessPendingEvents();
  const FetchResult fetched = host.Fetch(url);
  if (cancelled())
    return wxString();
  host.ProcessPendingEvents();

  const SsoLoginReply reply = ClassifySsoLoginReply(fetched);
  // Stays false on every path that showed an error, which lets those paths share the closing code
  // below and then leave without polling.
  bool waiting = false;
  if (!reply.error.empty()) {
    host.ShowError(reply.error);
  } else {
    if (cancelled())
      return wxString();
    waiting = true;
    host.ProcessPendingEvents();
    if (!host.OpenBrowser(reply.loginUrl)) {
      // Nobody could finish the sign-on: polling would never end.
      host.ShowError(_("Error performing Single Sign-On: The web browser could not be opened"));
      waiting = false;
    }
  }
  if (cancelled())
    return wxString();
  // Only one progress window may be open at a time, so this one must go before the waiting window
  // opens.
  host.CloseProgress();
  if (!waiting)
    return wxString();

  wxString accepted;
  host.OpenProgress(_("Waiting for the Single Sign-On process to be finished on the browser..."));
  while (waiting) {
    const int code = CheckSsoSession(host, reply.sessionId);
    // CheckSsoSession has already closed the window in this case, so nothing is closed here.
    if (code == SsoSessionCancelled)
      return wxString();
    // This pulse comes before the code is looked at, so a cancel seen here discards even a valid
    // session.
    if (cancelled())
      return wxString();
    host.ProcessPendingEvents();
    if (code != SsoSessionPending) {
      waiting = false;
      if (code == SsoSessionValid)
        accepted = reply.sessionId;
    } else {
      // Only a pending session waits. The pause is added to the time of the request, so polls
      // start somewhat more than a second apart.
      host.SleepOneSecond();
    }
  }
  host.CloseProgress();
  host.ProcessPendingEvents();
  return accepted;
}
