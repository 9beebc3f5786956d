#pragma once

#include <string>

#include <wx/string.h>

#include "service/KXHttpTransfer.h"
#include "service/ServiceUrls.h"

// Single sign-on in the user's browser: the SSO server prepares a sign-on
// for an e-mail address and answers with an address for the browser and a
// session id; the client opens the address and asks about the session until
// the browser sign-in is finished. The session id, as "SSO_" + id, then
// serves as the password with the API server.

// What the sign-on needs from the window around it. The dialog provides the
// real one (progress windows, message boxes, the browser); tests provide
// their own. Main thread only.
class SsoLoginHost {
public:
  virtual ~SsoLoginHost() = default;
  // GET through a freshly built proxy record, so changed proxy settings
  // apply to every request.
  // A GET within SsoReplyLimits().
  virtual FetchResult Fetch(const wxString& url) = 0;
  // A progress window with a cancel button; one at a time.
  virtual void OpenProgress(const wxString& message) = 0;
  // Advances the progress window; false once the user has cancelled it.
  virtual bool Pulse() = 0;
  virtual void CloseProgress() = 0;
  // Lets the windows repaint between the blocking steps.
  virtual void ProcessPendingEvents() = 0;
  // An error box (caption "SSO Error").
  virtual void ShowError(const wxString& message) = 0;
  // Opens a web address in the default browser; false when that failed.
  virtual bool OpenBrowser(const wxString& url) = 0;
  virtual void SleepOneSecond() = 0;
};

// The replies of the sign-on server are a few hundred bytes of JSON.
inline TransferLimits SsoReplyLimits() {
  TransferLimits limits;
  limits.maxBodyBytes = 64u << 10;
  return limits;
}

// Session states as CheckSsoSession reports them.
enum SsoSessionCode : int {
  SsoSessionValid = 1,
  SsoSessionPending = 0, // also: the request failed, so network trouble keeps the poll going
  SsoSessionError = -2,  // the reply names an error
  SsoSessionExpired = -3,
  SsoSessionInvalidStatus = -4,
  SsoSessionEmptyStatus = -5,
  SsoSessionMissingStatus = -6,
  SsoSessionErrorText = -7, // "error|message"
  SsoSessionCancelled = -9, // the user cancelled the progress window
};

struct SsoSessionCheck {
  int code = SsoSessionPending;
  // The box to show; empty for valid, pending and cancelled.
  wxString message;
};

// The answer to a request to prepare a sign-on: either an error box's text,
// or the address for the browser and the session id.
struct SsoLoginReply {
  wxString error;
  wxString loginUrl;
  wxString sessionId;
};

// Request addresses under the SSO base address. Values are percent-encoded,
// so a "+" or "&" in an e-mail address reaches the server as typed.
wxString SsoLoginUrl(const wxString& email);
wxString SsoSessionCheckUrl(const wxString& sessionId);

// Reads the SSO server's replies; the body is UTF-8.
SsoLoginReply ClassifySsoLoginReply(const FetchResult& reply);
SsoSessionCheck ClassifySsoSessionReply(const FetchResult& reply);

// One poll of the session: its code, after showing the code's box.
int CheckSsoSession(SsoLoginHost& host, const wxString& sessionId);

// The whole sign-on for the e-mail address: prepares it, opens the browser
// and polls once a second until the session is final, an error was shown or
// the user cancelled. Returns the accepted session id; empty when there is
// none (the reason, if any, was shown).
wxString RunSsoLogin(SsoLoginHost& host, const wxString& email);
