/*
 * Checks the logic behind the preferences dialog without opening a window. LoadPreferences turns
 * settings into a PreferencesValues, SavePreferences writes one back, and the password goes
 * through the PasswordStore that both are given. Changed credentials are compared by
 * CredentialsChanged, tried by TryCredentials around a sign-in callback, and the outcome is turned
 * into a message box by JudgeCredentials. ForgetAccount covers logging out. Results are read from
 * the settings, the file's text and the fake keyring.
 */
#include <gtest/gtest.h>

#include <wx/defs.h>
#include <wx/filefn.h>

#include "TestHelpers.h"
#include "base/KXSettings.h"
#include "base/PasswordStore.h"
#include "service/PreferencesForm.h"

namespace {

// The keys as they stand in the file, in the order they were first written.
std::vector<std::string> KeysInOrder(const std::string& text) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    // Lines without "=" are skipped, and the first "=" ends the key: "a=b=c" gives "a".
    if (line.find('=') != std::string::npos)
      keys.push_back(line.substr(0, line.find('=')));
    start = end + 1;
  }
  return keys;
}

} // namespace

TEST(Preferences, OpenWithTheStoredValuesClampedAsShown) {
  // The limits differ at the low end: 30 recent entries become 20 and -4 becomes 1, but 0 stays 0.
  // A traffic limit of 0 or 150 falls back to 20, while 77 is kept. A missing action gives
  // Nothing, an unknown word gives Alert, and "yes" in lower case does not count as "Yes".
  const struct {
    const char* settings;
    long recent;
    long traffic;
    TrafficAction action;
    bool restore, editable, block;
  } cases[] = {
      {"", 5, 20, TrafficAction::Nothing, false, true, false},
      {"MaxRecentConnections=30\nTrafficAlert=0\nTrafficAlertAction=Disconnect\nAutoRestoreProxy=Yes\n"
       "BlockWithoutVpn=Yes\n",
       20, 20, TrafficAction::Disconnect, true, true, true},
      {"MaxRecentConnections=-4\nTrafficAlert=150\nTrafficAlertAction=Alert\nAutoRestoreProxy=yes\n"
       "BlockWithoutVpn=yes\n",
       1, 20, TrafficAction::Alert, false, true, false},
      {"MaxRecentConnections=0\nTrafficAlert=77\nTrafficAlertAction=Whatever\nSavePassword=No\nBlockWithoutVpn=No\n",
       0, 77, TrafficAction::Alert, false, false, false},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    TestSettings config(folder, c.settings);
    PasswordStore passwords(config, nullptr);
    const PreferencesValues v = LoadPreferences(passwords, "", true);
    EXPECT_EQ(v.maxRecent, c.recent) << c.settings;
    EXPECT_EQ(v.trafficLimit, c.traffic) << c.settings;
    EXPECT_EQ(v.trafficAction, c.action) << c.settings;
    EXPECT_EQ(v.restoreLocation, c.restore) << c.settings;
    // The password field is closed only in the last row, the one with SavePassword=No.
    EXPECT_EQ(v.passwordEditable, c.editable) << c.settings;
    EXPECT_EQ(v.blockWithoutVpn, c.block) << c.settings;
    // No row has a setting for this; it is the true passed as the last argument above.
    EXPECT_TRUE(v.startAtLogon);
  }
}

TEST(Preferences, OkWritesEveryKeyInItsOrder) {
  TempFolder folder;
  // Starting from an empty file makes the order in the file the order of writing; keys already
  // there would keep their old places.
  TestSettings config(folder, "");
  PreferencesValues v;
  v.userName = " jane@example.com ";
  v.password = "pass word";
  v.proxy.useProxy = true;
  v.proxy.socks5 = true;
  v.proxy.host = "socks.lan";
  v.proxy.port = "1080";
  v.proxy.authentication = true;
  v.proxy.user = "u";
  v.proxy.password = "p w";
  v.trafficLimit = 150;
  v.trafficAction = TrafficAction::Disconnect;
  v.restoreLocation = true;
  v.maxRecent = 7;
  v.blockWithoutVpn = true;
  PasswordStore passwords(config, nullptr);
  SavePreferences(passwords, v);
  const std::string text = ReadFile(config.FilePath());
  // Compares the whole list, so a key that is missing, added or moved fails here. A new preference
  // has to be entered at its place.
  EXPECT_EQ(KeysInOrder(text),
            (std::vector<std::string>{"UserName", "UserPassword", "SavePassword", "ProxyEnabled", "ProxyAutoDetect",
                                      "ProxyType", "ProxyHost", "ProxyPort", "ProxyAuthEnabled", "ProxyUser",
                                      "ProxyPasswd", "TrafficAlert", "TrafficAlertAction", "AutoRestoreProxy",
                                      "MaxRecentConnections", "BlockWithoutVpn", "ForwardedTrafficFree"}));
  EXPECT_EQ(ReadSetting(config, kx::key::UserName), "jane@example.com");
  // The account's password loses its space on saving, unlike the proxy's password below.
  EXPECT_EQ(ReadSetting(config, kx::key::UserPassword), "password");
  EXPECT_EQ(ReadSetting(config, kx::key::SavePassword), "Yes");
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyType), "SOCKS5");
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyPasswd), "p w") << "the proxy's as typed";
  EXPECT_EQ(ReadSettingLong(config, kx::key::TrafficAlert, 0), 20) << "out of range is written as 20";
  EXPECT_EQ(ReadSetting(config, kx::key::TrafficAlertAction), "Disconnect");
  EXPECT_EQ(ReadSetting(config, kx::key::BlockWithoutVpn), "Yes");
  EXPECT_EQ(ReadSetting(config, kx::key::ForwardedTrafficFree), "No");
  // The same values are saved again over a file that has the keys already, so these checks show
  // that a switch can be turned both on and off.
  v.forwardedTrafficFree = true;
  SavePreferences(passwords, v);
  EXPECT_EQ(ReadSetting(config, kx::key::ForwardedTrafficFree), "Yes");
  EXPECT_TRUE(LoadPreferences(passwords, "", true).forwardedTrafficFree);
  v.blockWithoutVpn = false;
  SavePreferences(passwords, v);
  EXPECT_EQ(ReadSetting(config, kx::key::BlockWithoutVpn), "No");

  // With a keyring, the file holds everything but the password.
  TestSettings withKeyring(folder, "UserPassword=older\n");
  FakeKeyring keyring;
  PasswordStore inKeyring(withKeyring, &keyring);
  SavePreferences(inKeyring, v);
  // The clear "older" password that the file began with has to go too, not just the new one stay
  // out.
  EXPECT_EQ(ReadFile(withKeyring.FilePath()).find("UserPassword"), std::string::npos);
  // The item is filed under the cleaned name, without the spaces typed around it.
  EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"jane@example.com", "password"}}));
  // The keyring is for the account's password; the proxy's stays in the file.
  EXPECT_EQ(ReadSetting(withKeyring, kx::key::ProxyPasswd), "p w");
}

TEST(Preferences, NoRecentLocationsForgetsTheList) {
  TempFolder folder;
  TestSettings config(folder, "RecentConnectionsKey=101|102\n");
  PreferencesValues v;
  v.maxRecent = 3;
  PasswordStore passwords(config, nullptr);
  SavePreferences(passwords, v);
  // Two entries are within the limit of 3, so saving leaves the list as it was.
  EXPECT_EQ(ReadSetting(config, kx::key::RecentConnectionsKey), "101|102");
  v.maxRecent = 0;
  SavePreferences(passwords, v);
  // A limit of 0 empties the list. The expected result is an empty value and not the fallback
  // "unset".
  EXPECT_EQ(ReadSetting(config, kx::key::RecentConnectionsKey, "unset"), "");
}

TEST(Preferences, ChangedCredentialsAreTriedAndTheOldOnesComeBack) {
  for (bool withKeyring : {false, true}) {
    TempFolder folder;
    TestSettings config(folder, "UserName=alice\nUserPassword=old\n");
    // A cached list belongs to the account that fetched it; the check after the trial expects this
    // file to be gone.
    folder.Write("current_cache.dat", "cached list");
    FakeKeyring keyring;
    PasswordStore passwords(config, withKeyring ? &keyring : nullptr);
    PreferencesValues v = LoadPreferences(passwords, "", false);
    // Values just loaded must not count as changed, or pressing OK without an edit would start a
    // sign-in.
    EXPECT_FALSE(CredentialsChanged(passwords, "", v));
    v.userName = "Alice";
    EXPECT_TRUE(CredentialsChanged(passwords, "", v)) << "case counts";
    v.userName = " alice ";
    EXPECT_FALSE(CredentialsChanged(passwords, "", v)) << "compared cleaned";
    v.password = "new pass";
    ASSERT_TRUE(CredentialsChanged(passwords, "", v));

    wxString seenUser, seenPassword;
    // Starts as true so that the check below fails if the callback is not run.
    bool candidateOnDisk = true;
    // Taken after the reads above, which with a keyring have already moved "old" into it. What the
    // trial itself adds must be nothing.
    const int callsBefore = keyring.calls;
    // The callback stands in for the sign-in and runs while the candidates are in force. It notes
    // what a real sign-in would read and then refuses.
    const LoginResult result = TryCredentials(passwords, folder.Path(), v, [&] {
      seenUser = GetUserName(config);
      seenPassword = GetUserPassword(passwords, "");
      // Brings pending settings to the disk first; without this, a candidate still waiting in
      // memory would go unseen.
      config.Get().Flush();
      candidateOnDisk = ReadFile(config.FilePath()).find("newpass") != std::string::npos;
      return LoginRefused;
    });
    EXPECT_EQ(result, LoginRefused);
    EXPECT_EQ(seenUser, "alice");
    EXPECT_EQ(seenPassword, "newpass");
    EXPECT_FALSE(candidateOnDisk) << "a trial password is never written";
    EXPECT_EQ(keyring.calls, callsBefore) << "nor handed to the keyring";
    // Path() is joined to the name without a separator, so it has to end with one.
    EXPECT_FALSE(wxFileExists(folder.Path() + "current_cache.dat"));
    // After the refusal the earlier password is in force again, in either place of storage.
    EXPECT_EQ(GetUserPassword(passwords, ""), "old");
    // Compares two truth values: the file still holds "old" exactly when there is no keyring.
    EXPECT_EQ(ReadSetting(config, kx::key::UserPassword, "gone") == "old", !withKeyring);
  }
}

TEST(Preferences, WhatATrialSignInMeansForOk) {
  // Only a refusal keeps the dialog from accepting. When the server gave no verdict, the values
  // are accepted but the user is asked, with OK to go back and edit and Cancel to carry on.
  const struct {
    LoginResult result;
    bool accepted, ask;
    long style;
    const char* text;
  } cases[] = {
      {LoginOk, true, false, 0, ""},
      {LoginRefused, false, false, wxOK | wxICON_ERROR,
       "The Sorvane Email / Username and password provided appears to be invalid."},
      {LoginNoReply, true, true, wxOK | wxCANCEL | wxICON_ERROR,
       "The Sorvane Email / Username and password provided could not be verified due to a network error.\n\n"
       "Click \"OK\" to edit them and retry or \"Cancel\" to ignore this message."},
      {LoginUnusable, true, true, wxOK | wxCANCEL | wxICON_ERROR,
       "The Sorvane Email / Username  and password provided could not be verified due to an error.\n\n"
       "Click \"OK\" to edit them and retry or \"Cancel\" to ignore this message."},
  };
  for (const auto& c : cases) {
    const CredentialsVerdict v = JudgeCredentials(c.result);
    EXPECT_EQ(v.accepted, c.accepted) << c.result;
    EXPECT_EQ(v.askToIgnore, c.ask) << c.result;
    EXPECT_EQ(v.style, c.style) << c.result;
    EXPECT_EQ(v.message, c.text) << c.result;
    // The caption goes with the message: a result without text, here LoginOk, has neither.
    EXPECT_EQ(v.caption, *c.text ? "Login error" : "") << c.result;
  }
}

TEST(Preferences, LogOutForgetsTheAccountOnly) {
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\nUserPassword=secret\nProxyHost=web.lan\n");
  FakeKeyring keyring;
  keyring.items["alice"] = "secret";
  PasswordStore passwords(config, &keyring);
  ForgetAccount(passwords);
  const std::string text = ReadFile(config.FilePath());
  // Searches the whole text and not just one key, so a copy anywhere in the file would be found.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_TRUE(keyring.items.empty()) << "the keyring's item goes too";
  EXPECT_EQ(ReadSetting(config, kx::key::UserName, "unset"), "");
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyHost), "web.lan");
}
