/*
 * Decides for each read and write whether the password lives in the system keyring or in the
 * settings file. Storing tries the keyring first and falls back to the file; reading prefers a
 * password found in the file and tries to move it into the keyring. The members remember what the
 * keyring holds and whether it failed, which spares repeated calls, so each successful keyring
 * change must update them together. A trial password overrides reading as long as it is set.
 */
#include "base/PasswordStore.h"

#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "misc/KXMiscFunctions.h"

namespace {

std::string Utf8(const wxString& text) {
  return std::string(text.utf8_str());
}

} // namespace

PasswordStore::PasswordStore(wxConfigBase& settings, platform::Keyring* keyring)
    : m_settings(settings), m_keyring(keyring) {}

void PasswordStore::NoteUnavailable(const std::string& reason) {
  // Logged before the flag is set, so only the first failure of the run is reported.
  if (!m_unavailable)
    LogMessage("The system keyring can't be used (%s): the password is kept in the settings file.\n", reason.c_str());
  m_unavailable = true;
}

void PasswordStore::StoreInFile(const wxString& password) {
  WriteSetting(m_settings, kx::key::UserPassword, password);
  FlushSettings(m_settings);
}

void PasswordStore::RemoveFromFile() {
  // Without an entry there is nothing to save, so the flush is skipped.
  if (!m_settings.HasEntry(kx::key::UserPassword))
    return;
  m_settings.DeleteEntry(kx::key::UserPassword);
  FlushSettings(m_settings);
}

// True means the keyring holds this password for user, and callers then drop the file's copy; on
// false they must keep the password in the file.
bool PasswordStore::StoreInKeyring(const wxString& user, const wxString& password) {
  platform::Keyring* keyring = Usable();
  if (!keyring || user.empty())
    return false;
  if (m_known && m_known->user == user && m_known->password == password)
    return true;
  // One account at a time: a password stored under another name goes.
  if (!m_keyringEmpty && m_soleUser != user) {
    const platform::KeyringReply cleared = keyring->Clear();
    if (cleared.status != platform::KeyringStatus::Ok) {
      NoteUnavailable(cleared.reason);
      return false;
    }
    m_keyringEmpty = true;
    m_known.reset();
  }
  const platform::KeyringReply stored = keyring->Store(Utf8(user), Utf8(password));
  if (stored.status != platform::KeyringStatus::Ok) {
    // After a failed store the keyring's content is uncertain, so the remembered copy must not
    // answer for it.
    m_known.reset();
    NoteUnavailable(stored.reason);
    return false;
  }
  m_known = Known{user, password};
  m_keyringEmpty = false;
  m_soleUser = user;
  return true;
}

wxString PasswordStore::Stored() {
  if (m_trial)
    return CleanCredential(*m_trial);
  const wxString user = GetUserName(m_settings);
  const wxString inFile = ReadSetting(m_settings, kx::key::UserPassword);
  // The file is asked before the keyring: it holds a password when the keyring could not take it,
  // so that one may be newer than the keyring's.
  if (!inFile.empty()) {
    const wxString cleaned = CleanCredential(inFile);
    // The file's copy is deleted only after the keyring has accepted the password, so a failure in
    // between loses nothing.
    if (StoreInKeyring(user, cleaned)) {
      RemoveFromFile();
      LogMessage("The password was moved from the settings file into the system keyring.\n");
    } else if (cleaned != inFile) {
      StoreInFile(cleaned);
    }
    return cleaned;
  }
  platform::Keyring* keyring = Usable();
  if (!keyring || user.empty() || m_keyringEmpty)
    return wxString();
  if (m_known && m_known->user == user)
    return m_known->password;
  const platform::KeyringReply found = keyring->Lookup(Utf8(user));
  switch (found.status) {
  case platform::KeyringStatus::Ok:
    m_known = Known{user, CleanCredential(wxString::FromUTF8(found.secret.c_str()))};
    return m_known->password;
  case platform::KeyringStatus::NotFound:
    // Remembered as an empty password, so the next request for this user is answered without
    // another lookup.
    m_known = Known{user, wxString()};
    return wxString();
  case platform::KeyringStatus::Unavailable:
    NoteUnavailable(found.reason);
    return wxString();
  }
  return wxString();
}

void PasswordStore::Store(const wxString& password) {
  const wxString cleaned = CleanCredential(password);
  if (cleaned.empty()) {
    Forget();
    return;
  }
  if (StoreInKeyring(GetUserName(m_settings), cleaned))
    RemoveFromFile();
  else
    StoreInFile(cleaned);
}

void PasswordStore::Forget() {
  // Also after a failure earlier in the run: a forgotten account must not
  // stay in the keyring when it answers now.
  if (m_keyring && !m_keyringEmpty) {
    const platform::KeyringReply cleared = m_keyring->Clear();
    if (cleared.status == platform::KeyringStatus::Ok) {
      m_keyringEmpty = true;
      m_known.reset();
      m_soleUser.reset();
    } else {
      NoteUnavailable(cleared.reason);
    }
  }
  // The file's copy goes even when the keyring could not be cleared.
  RemoveFromFile();
}

wxString GetUserPassword(PasswordStore& passwords, const wxString& inMemoryPassword) {
  // An absent key reads as "Yes", so the stored password is used unless the user opted out.
  if (ReadSetting(passwords.Settings(), kx::key::SavePassword, "Yes") == "No")
    return CleanCredential(inMemoryPassword);
  return passwords.Stored();
}

void StorePasswordIfKept(PasswordStore& passwords, const wxString& password) {
  if (ReadSettingNo(passwords.Settings(), kx::key::SavePassword, false))
    return;
  passwords.Store(password);
}
