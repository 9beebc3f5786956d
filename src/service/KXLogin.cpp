/*
 * Runs a sign-in from stored credentials to unpacked VPN configuration and reports the outcome as
 * a LoginResult. DoDefaultLogin checks that the program is running and that both credentials
 * exist, then blocks the windows around RunLogin and settles the password, idle state and exit
 * status afterwards. RunLogin fetches the location list, installs it through ParseProxiesList, and
 * goes on to the configuration archive only when a list, fresh or cached, is in place. The program
 * may begin to shut down during a transfer, so IsRunning is asked again before a reply is used.
 */
#include "service/KXLogin.h"

#include <optional>

#include <wx/defs.h>
#include <wx/intl.h>

#include "base/AppState.h"
#include "base/KXAssert.h"
#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/KXMiscFunctions.h"
#include "service/KXConfigArchive.h"
#include "service/KXHttpTransfer.h"
#include "service/KXLocationList.h"
#include "service/KXProxySettings.h"
#include "service/ServiceUrls.h"

namespace {

const char* kFunction = "CKXMainGUI::DoDefaultLogin";

void ReportListAssert() {
  ReportAssertFailure(__FILE__, __LINE__, "DoDefaultLogin", "0", wxString());
}

// Takes the part after the first bar: "error|Unknown user" gives "Unknown user", and a text
// without a bar gives an empty detail.
wxString ErrorDetail(const wxString& text) {
  return text.Find('|') == wxNOT_FOUND ? wxString() : text.AfterFirst('|');
}

// The steps between disabling and enabling the windows; the result is the
// login code; none when the login must be abandoned at once because the
// program is shutting down.
std::optional<LoginResult> RunLogin(LoginHost& host, const wxString& user, const wxString& password, bool background,
                                    bool skipCache, bool silent) {
  const bool quietBoxes = background || silent;
  const wxString connectionError = _("Connection error");
  const long errorStyle = wxOK | wxICON_ERROR;

  const wxString listUrl =
      ApiBaseUrl() + BuildLocationListUrl(host.Settings(), user, password, SystemIdentityInputs(host.UserFolder()));
  ProxySettings proxy = CurrentProxySettings(host.Settings());
  FetchResult reply = FetchUrl(listUrl, proxy);
  if (reply.Failed() && proxy.enabled) {
    LogMessage("Login request failed with proxy data: \"%s\", trying without it.\n",
               reply.error.empty() ? "UNKNOWN.ERROR" : static_cast<const char*>(reply.error.utf8_str()));
    // The cleared record stays in use for the rest of the sign-in, so the archive request below
    // also goes out directly after this retry.
    proxy = ProxySettings();
    reply = FetchUrl(listUrl, proxy);
    if (reply.Failed())
      LogMessage("Login request failed without proxy data: \"%s\".\n",
                 reply.error.empty() ? "UNKNOWN.ERROR" : static_cast<const char*>(reply.error.utf8_str()));
  }
  if (!host.IsRunning()) {
    LogMessage("MAINGUI: %s ignored! The application is not running before testing the proxy data.\n", kFunction);
    return std::nullopt;
  }

  // Empty text cannot parse, so this call goes straight to the cache file and installs it if it is
  // recent enough. Success lets a background refresh continue past the two reply checks below.
  const bool cachedOk = background && !skipCache &&
                        ParseProxiesList(host.Locations(), host.Settings(), host.UserFolder(), wxString(), true, true);

  if (reply.Failed() && !cachedOk) {
    host.ShowMessage("Error fetching the location list: \"" + reply.error + "\"", !quietBoxes, connectionError,
                     errorStyle);
    return LoginNoReply;
  }
  if (reply.size == 0 && !cachedOk) {
    if (!quietBoxes)
      host.ShowMessage(wxString(_("Error connecting to the main server: Empty response. Please contact ")) +
                           KX_COMPANY_NAME + _(" for support."),
                       true, connectionError, errorStyle);
    return LoginNoReply;
  }

  wxString text;
  // Only reached with a cached list in place; the error text then stands in for the body and
  // passes through the same checks as a real reply.
  if (reply.Failed())
    text = reply.error;
  else
    text = wxString::FromUTF8(reply.body.data(), reply.body.size());

  if (text.StartsWith("error")) {
    host.ShowMessage(wxString(_("Error retrieving location list from the ")) + KX_COMPANY_NAME + _(" server: ") +
                         ErrorDetail(text),
                     !quietBoxes, connectionError, errorStyle);
    return LoginRefused;
  }

  // A good reply replaces the list installed from the cache above and is saved as the new cache. A
  // bad one falls back to the cache inside this call, so listOk can be true although the reply was
  // unusable.
  const bool listOk = ParseProxiesList(host.Locations(), host.Settings(), host.UserFolder(), text, true, true);
  LoginResult code = LoginOk;
  // The text can be empty although bytes arrived, because FromUTF8 yields an empty string for
  // invalid UTF-8.
  if (text.empty()) {
    ReportListAssert();
    if (!quietBoxes)
      host.ShowMessage(wxString("Error parsing the cached location list: Empty response. Please contact ") +
                           KX_COMPANY_NAME + _(" for support."),
                       !listOk, connectionError, errorStyle);
    code = LoginNoReply;
  } else if (!listOk) {
    ReportListAssert();
    // The start is enough to tell what came back; the rest could be anything.
    constexpr size_t kLoggedLength = 2048;
    LogMessage("Invalid list: \"%s\"%s\n", static_cast<const char*>(text.Left(kLoggedLength).utf8_str()),
               text.length() > kLoggedLength ? " (cut)" : "");
    if (!quietBoxes)
      host.ShowMessage(wxString(_("Error fetching the location list: the list of ")) + _("VPNs") +
                           _(" is invalid. Please contact ") + KX_COMPANY_NAME + _(" for support."),
                       true, connectionError, errorStyle);
    code = LoginUnusable;
  }
  // The code chosen above counts only when no list could be installed. An invalid reply with a
  // ten-minute-old cache sets LoginUnusable but still continues to the archive, whose outcome
  // decides the result.
  if (!listOk)
    return code;

  // The configuration archive.
  const wxString folder = host.UserFolder();
  const wxString archive = folder + kx::config::kArchiveName;
  // A background refresh leaves an existing archive alone, and it is not unpacked again either.
  if (background && wxFileExists(archive))
    return LoginOk;
  const std::string digest = MD5OfFile(archive);
  const wxString os = kx::config::OsQueryValue();
  // The logged URL is built separately with a mask, so the password does not enter the log.
  LogMessage(
      "MAINGUI: Requesting config with URL \"%s\".\n",
      static_cast<const char*>((ApiBaseUrl() + kx::config::BuildConfigPath(user, "****", digest, os)).utf8_str()));
  FetchResult config = FetchUrl(ApiBaseUrl() + kx::config::BuildConfigPath(user, password, digest, os), proxy);
  if (!host.IsRunning()) {
    LogMessage("MAINGUI: %s ignored! The application is not running before parsing VPN config.\n", kFunction);
    return std::nullopt;
  }
  // After a failed or empty reply nothing is stored, and the unpacking below works on the archive
  // already in the folder.
  if (!config.Failed() && config.size > 0 && !kx::config::StoreArchive(folder, config.body))
    LogMessage("MAINGUI: Could not store the new configuration archive; keeping the present one.\n");

  const kx::config::UnpackResult unpacked = kx::config::UnpackArchive(archive, folder);
  if (!unpacked.readable) {
    host.ShowMessage(wxString(_("Error connecting to the ")) + KX_PRODUCT_NAME +
                         _(" server: Incorrect configuration file. Please contact ") + KX_COMPANY_NAME +
                         _(" for support."),
                     true, connectionError, errorStyle);
    return LoginUnusable;
  }
  // Entries that fail are reported one by one but do not fail the sign-in; only an unreadable
  // archive does.
  for (const wxString& entry : unpacked.failedEntries) {
    host.ShowMessage(wxString("The following configuration files failed to uncompress:") + "\n" + entry + "\n" +
                         "\nPlease contact " + KX_COMPANY_NAME +
                         " with a copy of this information to help us improve the service.",
                     true, _("Configuration error"), errorStyle);
  }
  return LoginOk;
}

} // namespace

LoginResult DoDefaultLogin(LoginHost& host, bool background, bool skipCache, bool silent) {
  if (!host.IsRunning()) {
    LogMessage("MAINGUI: %s ignored! The application is not running.\n", kFunction);
    return LoginUnusable;
  }
  const wxString user = GetUserName(host.Settings());
  const wxString password = GetUserPassword(host.Passwords(), host.InMemoryPassword());
  LoginResult code;
  if (user.empty() || password.empty()) {
    host.ShowMessage("Cannot log in: the Email / Username or password field is empty", false,
                     wxString(KX_PRODUCT_NAME) + _(" message"), wxOK | wxICON_INFORMATION);
    code = LoginRefused;
  } else {
    if (!background)
      host.ShowMessage("Login attempt with Email / Username " + user, false, wxString(KX_PRODUCT_NAME) + _(" message"),
                       wxOK | wxICON_INFORMATION);
    host.DisableWindows(true);
    const std::optional<LoginResult> result = RunLogin(host, user, password, background, skipCache, silent);
    // The windows are enabled again before the shutdown result is looked at, so the early return
    // below cannot leave them blocked.
    host.DisableWindows(false);
    // An abandoned sign-in skips the idle state, the password handling and the exit status.
    if (!result)
      return LoginUnusable;
    code = *result;
  }
  // Kept in memory before the store may be told to forget it below, so the password of a
  // successful sign-in remains at hand for this run.
  if (code == LoginOk)
    host.InMemoryPassword() = password;
  if (!background)
    host.SetIdleState(code == LoginOk);
  if (ReadSetting(host.Settings(), kx::key::SavePassword, "Yes") == "No")
    host.Passwords().Forget();
  // Two empty fields leave the exit status alone, whereas an email without a password counts as a
  // failed attempt and sets it.
  if (code != LoginOk && (!user.empty() || !password.empty()))
    kx::AppState::Get().SetExitStatus(kx::kExitErrorShown);
  return code;
}
