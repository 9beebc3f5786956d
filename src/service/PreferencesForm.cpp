/*
 * Carries the preferences between the stored settings and a plain value struct, and tests changed
 * credentials by signing in with them. Loading and saving clamp the same two numbers, so a value
 * outside the range is corrected in either direction. A change of account is meant to run in
 * order: compare with the stored account, try the new one, judge the result, then save. The trial
 * puts the previous user name back, so a rejected attempt leaves the stored name as it was until
 * the save writes the new one.
 */
#include "service/PreferencesForm.h"

#include <wx/defs.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/KXMiscFunctions.h"
#include "service/KXLocationList.h"

namespace {

const char* YesNo(bool value) {
  return value ? "Yes" : "No";
}

} // namespace

PreferencesValues LoadPreferences(PasswordStore& passwords, const wxString& inMemoryPassword, bool startAtLogon) {
  wxConfigBase& settings = passwords.Settings();
  PreferencesValues values;
  values.maxRecent = ClampRecentConnections(ReadSettingLong(settings, kx::key::MaxRecentConnections, 5));
  values.restoreLocation = ReadSetting(settings, kx::key::AutoRestoreProxy, "No") == "Yes";
  values.startAtLogon = startAtLogon;
  values.proxy = LoadProxyForm(settings);
  values.blockWithoutVpn = GetBlockWithoutVpn(settings);
  values.forwardedTrafficFree = GetForwardedTrafficFree(settings);
  values.userName = GetUserName(settings);
  values.password = GetUserPassword(passwords, inMemoryPassword);
  values.passwordEditable = ReadSetting(settings, kx::key::SavePassword, "Yes") == "Yes";
  values.trafficLimit = ClampTrafficAlert(ReadSettingLong(settings, kx::key::TrafficAlert, 20));
  // Two different fallbacks apply here: "Nothing" is the default handed to the read, while a
  // stored text that is neither "Disconnect" nor "Nothing" ends up as Alert. The comparison is
  // exact, so "disconnect" also gives Alert.
  const wxString action = ReadSetting(settings, kx::key::TrafficAlertAction, "Nothing");
  values.trafficAction = action == "Disconnect" ? TrafficAction::Disconnect
                         : action == "Nothing"  ? TrafficAction::Nothing
                                                : TrafficAction::Alert;
  return values;
}

bool CredentialsChanged(PasswordStore& passwords, const wxString& inMemoryPassword, const PreferencesValues& values) {
  // The entered values are cleaned before the comparison, so an edit that the cleaning removes
  // does not cause a trial sign-in.
  return CleanCredential(values.userName) != GetUserName(passwords.Settings()) ||
         CleanCredential(values.password) != GetUserPassword(passwords, inMemoryPassword);
}

LoginResult TryCredentials(PasswordStore& passwords, const wxString& userFolder, const PreferencesValues& values,
                           const std::function<LoginResult()>& signIn) {
  wxConfigBase& settings = passwords.Settings();
  // The old name has to be read before the next write replaces it, as it is the only copy to
  // restore from.
  const wxString previousUser = GetUserName(settings);
  WriteSetting(settings, kx::key::UserName, CleanCredential(values.userName));
  {
    // wxRemoveFile logs an error when it cannot delete, for example because no list was cached
    // yet; the log is silenced for this block only.
    wxLogNull quiet;
    wxRemoveFile(userFolder + kLocationCacheName);
  }
  LoginResult result;
  {
    // The inner block ends the trial as soon as signIn returns, before the user name is written
    // back. Without it, the trial would last until the function returns, past the flush.
    PasswordStore::Trial trial(passwords, values.password);
    result = signIn();
  }
  WriteSetting(settings, kx::key::UserName, previousUser);
  FlushSettings(settings);
  return result;
}

CredentialsVerdict JudgeCredentials(LoginResult result) {
  // The verdict starts as accepted and only LoginRefused changes that. For the two unverified
  // results it stays accepted with askToIgnore set, so the caller must also look at the answer to
  // the box.
  CredentialsVerdict verdict;
  const wxString start = wxString(_("The ")) + KX_COMPANY_NAME + " " + _("Email / Username");
  switch (result) {
  case LoginRefused:
    verdict.accepted = false;
    verdict.message = start + _(" and password provided appears to be invalid.");
    verdict.style = wxOK | wxICON_ERROR;
    break;
  case LoginNoReply:
    verdict.message = start + _(" and password provided could not be verified due to a network error.\n\nClick "
                                "\"OK\" to edit them and retry or \"Cancel\" to ignore this message.");
    verdict.style = wxOK | wxCANCEL | wxICON_ERROR;
    verdict.askToIgnore = true;
    break;
  case LoginUnusable:
    verdict.message = start + _("  and password provided could not be verified due to an error.\n\nClick \"OK\" to "
                                "edit them and retry or \"Cancel\" to ignore this message.");
    verdict.style = wxOK | wxCANCEL | wxICON_ERROR;
    verdict.askToIgnore = true;
    break;
  case LoginOk:
    break;
  }
  if (!verdict.message.empty())
    verdict.caption = _("Login error");
  return verdict;
}

void SavePreferences(PasswordStore& passwords, const PreferencesValues& values) {
  wxConfigBase& settings = passwords.Settings();
  WriteSetting(settings, kx::key::UserName, CleanCredential(values.userName));
  passwords.Store(values.password);
  WriteSetting(settings, kx::key::SavePassword, "Yes");
  StoreProxyForm(settings, values.proxy);
  WriteSettingLong(settings, kx::key::TrafficAlert, ClampTrafficAlert(values.trafficLimit));
  // The order of the texts must match the numbers of TrafficAction: Disconnect is 1 and picks
  // actions[1], which LoadPreferences reads back as Disconnect. A number outside 0 to 2 is stored
  // as "Alert", the same fallback as on loading.
  const char* const actions[] = {"Alert", "Disconnect", "Nothing"};
  const int action = static_cast<int>(values.trafficAction);
  WriteSetting(settings, kx::key::TrafficAlertAction, action >= 0 && action <= 2 ? actions[action] : "Alert");
  WriteSetting(settings, kx::key::AutoRestoreProxy, YesNo(values.restoreLocation));
  const long recent = ClampRecentConnections(values.maxRecent);
  WriteSettingLong(settings, kx::key::MaxRecentConnections, recent);
  // The clamped count is tested, not the entered one, so the list is emptied exactly when the
  // stored count is 0.
  if (recent == 0)
    WriteSetting(settings, kx::key::RecentConnectionsKey, wxString());
  SetBlockWithoutVpn(settings, values.blockWithoutVpn);
  SetForwardedTrafficFree(settings, values.forwardedTrafficFree);
  FlushSettings(settings);
}

void ForgetAccount(PasswordStore& passwords) {
  passwords.Forget();
  WriteSetting(passwords.Settings(), kx::key::UserName, wxString());
  FlushSettings(passwords.Settings());
}
