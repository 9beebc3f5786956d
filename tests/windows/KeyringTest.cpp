/*
 * Stores, replaces, looks up and clears passwords in the real Windows Credential Manager, then
 * reads one back with CredReadW to check how it is filed. Entries belong to an application name,
 * and two such names are used to show that clearing one leaves the other alone.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <wincred.h>

#include "platform/Keyring.h"

TEST(KeyringWin, CredentialManagerStoresOnePasswordAUser) {
  // The process id keeps test runs going on at the same time out of each other's entries.
  const std::string application = "SorvaneVPN-test-" + std::to_string(GetCurrentProcessId());
  auto keyring = platform::MakeCredentialManagerKeyring(application);
  using platform::KeyringStatus;
  EXPECT_EQ(keyring->Lookup("john").status, KeyringStatus::NotFound);

  ASSERT_EQ(keyring->Store("john", "first").status, KeyringStatus::Ok);
  // Six bytes: ä takes two in UTF-8 and the zero counts as one. A secret cut at the zero would
  // come back as three.
  ASSERT_EQ(keyring->Store("john", std::string("pä\0ss", 6)).status, KeyringStatus::Ok);
  ASSERT_EQ(keyring->Store("mary", "hers").status, KeyringStatus::Ok);
  platform::KeyringReply john = keyring->Lookup("john");
  EXPECT_EQ(john.status, KeyringStatus::Ok);
  EXPECT_EQ(john.secret, std::string("pä\0ss", 6)) << "replaced, bytes kept";
  EXPECT_EQ(keyring->Lookup("mary").secret, "hers");

  // The Credential Manager's own view: a generic credential named after
  // the application and the user.
  PCREDENTIALW credential = nullptr;
  const std::wstring target(application.begin(), application.end());
  ASSERT_TRUE(CredReadW((target + L"/mary").c_str(), CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(std::wstring(credential->UserName), L"mary");
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  CredFree(credential);

  // Another application's passwords are not touched by a clear.
  auto other = platform::MakeCredentialManagerKeyring(application + "-other");
  // This name begins with the first one, so a clear that matched on the bare application name
  // would delete it too.
  ASSERT_EQ(other->Store("john", "kept").status, KeyringStatus::Ok);
  EXPECT_EQ(keyring->Clear().status, KeyringStatus::Ok);
  EXPECT_EQ(keyring->Lookup("john").status, KeyringStatus::NotFound);
  EXPECT_EQ(keyring->Lookup("mary").status, KeyringStatus::NotFound);
  EXPECT_EQ(keyring->Clear().status, KeyringStatus::Ok) << "nothing to clear is fine";
  EXPECT_EQ(other->Lookup("john").secret, "kept");
  EXPECT_EQ(other->Clear().status, KeyringStatus::Ok);
}
