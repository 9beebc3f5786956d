#pragma once

#include <optional>

#include <wx/config.h>
#include <wx/string.h>

#include "platform/Keyring.h"

// Where the account's password is kept: every read and write of it goes
// through here. With a keyring that answers, the keyring holds it (an item
// per user name) and the settings file holds none: a password found in the
// file ("UserPassword", as older versions and runs without a keyring left
// it) moves into the keyring. Without one, the owner-only settings file
// keeps it, and the log says so once per run. A keyring that failed once is
// not asked again in this run, except to forget the account. What the
// keyring holds is remembered, so asking again for the same password (the
// periodic sign-in) costs no call.
class PasswordStore {
public:
  // keyring: null keeps the password in the settings file only.
  PasswordStore(wxConfigBase& settings, platform::Keyring* keyring);

  wxConfigBase& Settings() { return m_settings; }

  // The stored password of the user named in the settings, cleaned.
  wxString Stored();
  // Keeps password, cleaned, as the one of the user named in the settings;
  // an empty one forgets it.
  void Store(const wxString& password);
  // Deletes the password from the keyring (the application's items of every
  // user) and from the settings file.
  void Forget();

  // While it lives, Stored() answers candidate, and nothing is read or
  // written: the trial sign-in with changed credentials.
  class Trial {
  public:
    Trial(PasswordStore& store, const wxString& candidate) : m_store(store) { m_store.m_trial = candidate; }
    ~Trial() { m_store.m_trial.reset(); }
    Trial(const Trial&) = delete;
    Trial& operator=(const Trial&) = delete;

  private:
    PasswordStore& m_store;
  };

private:
  // The keyring, unless there is none or it failed in this run.
  platform::Keyring* Usable() const { return m_unavailable ? nullptr : m_keyring; }
  void NoteUnavailable(const std::string& reason);
  bool StoreInKeyring(const wxString& user, const wxString& password);
  void StoreInFile(const wxString& password);
  void RemoveFromFile();

  wxConfigBase& m_settings;
  platform::Keyring* m_keyring;
  bool m_unavailable = false;
  // What the keyring holds for a user, as last read or written.
  struct Known {
    wxString user;
    wxString password; // empty: nothing
  };
  std::optional<Known> m_known;
  // The keyring holds none of the application's passwords, or none but the
  // one of this user (as this run left it).
  bool m_keyringEmpty = false;
  std::optional<wxString> m_soleUser;
  std::optional<wxString> m_trial;
};

// The password the sign-in uses: the in-memory one when "SavePassword" is
// exactly "No" (it is never stored then), else the stored one. Cleaned.
wxString GetUserPassword(PasswordStore& passwords, const wxString& inMemoryPassword);

// Stores the password of the last sign-in, unless the user chose not to keep
// it ("SavePassword" exactly "No"): then it stays in memory only, where the
// sign-in reads it.
void StorePasswordIfKept(PasswordStore& passwords, const wxString& password);
