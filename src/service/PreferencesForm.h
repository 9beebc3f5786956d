#pragma once

#include <functional>

#include <wx/config.h>
#include <wx/string.h>

#include "service/KXLogin.h"
#include "service/LoginForm.h"

// What the preferences dialog shows and stores, without the dialog: the
// values of its four pages, the check of changed credentials by a trial
// sign-in, and the write of every setting in its fixed order.

enum class TrafficAction : int {
  Alert = 0,      // "Alert with popup message"
  Disconnect = 1, // "Disconnect automatically"
  Nothing = 2,    // "Do nothing"
};

struct PreferencesValues {
  // General
  long maxRecent = 5;
  bool restoreLocation = false;
  bool startAtLogon = false;
  // Network
  ProxyFormValues proxy;
  bool blockWithoutVpn = false;
  bool forwardedTrafficFree = false;
  // Login
  wxString userName;
  wxString password;
  // The password field takes input only while the password is remembered.
  bool passwordEditable = true;
  // Traffic
  long trafficLimit = 20;
  TrafficAction trafficAction = TrafficAction::Nothing;
};

// The values the dialog opens with; startAtLogon is the system's answer.
PreferencesValues LoadPreferences(PasswordStore& passwords, const wxString& inMemoryPassword, bool startAtLogon);

// The cleaned user name or password differs from the stored one (case
// counts).
bool CredentialsChanged(PasswordStore& passwords, const wxString& inMemoryPassword, const PreferencesValues& values);

// Tries the cleaned user name and password of values with signIn (a sign-in
// with the stored credentials, as the frame runs it): the sign-in reads them
// as the stored ones during the trial (the password never reaches the
// keyring or the file), the cached list in userFolder is deleted, and
// afterwards the previous user name is stored again whatever the outcome.
LoginResult TryCredentials(PasswordStore& passwords, const wxString& userFolder, const PreferencesValues& values,
                           const std::function<LoginResult()>& signIn);

// What a trial sign-in's result means for OK.
struct CredentialsVerdict {
  bool accepted = true;
  // A box to show first (empty: none). With askToIgnore, the box has OK
  // (back to the dialog) and Cancel (save anyway).
  wxString message;
  wxString caption;
  long style = 0;
  bool askToIgnore = false;
};
CredentialsVerdict JudgeCredentials(LoginResult result);

// Writes every setting, in this order, and flushes: the account (the
// password is remembered from now on), the proxy, the traffic alert, the
// restore option, the recent-location count (0 also forgets the recent
// locations) and the kill switch. Start at logon is the caller's, through the system.
void SavePreferences(PasswordStore& passwords, const PreferencesValues& values);

// "Log Out": forgets the account, its password in the keyring too.
void ForgetAccount(PasswordStore& passwords);
