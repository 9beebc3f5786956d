/*
 * Checks where a user's password ends up: in the settings file when no keyring answers, in the
 * keyring under the user name when one does, and in memory alone when saving is off. The tests set
 * up a folder, a settings file in it and a PasswordStore over that file, with a FakeKeyring or a
 * null pointer as the keyring. They act through the store or through GetUserPassword and
 * StorePasswordIfKept, then look at the file's text, the fake's items and the log. Passwords are
 * given with spaces in them because the store removes these, so the checks search for the cleaned
 * form.
 */
#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "base/KXSettings.h"
#include "base/PasswordStore.h"

namespace {

const char* kUnavailableLine = "The system keyring can't be used";
const char* kMovedLine = "The password was moved from the settings file into the system keyring.";

// Moves on by one character after a hit, so overlapping matches count too: "aa" in "aaa" gives 2.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Reads the file anew at each call, so it tells what has reached the disk and not what the
// settings object holds in memory.
bool FileHolds(const TestSettings& config, const std::string& text) {
  return ReadFile(config.FilePath()).find(text) != std::string::npos;
}

} // namespace

// Without a keyring (tests, and runs where none answers) the file keeps it.

TEST(PasswordStore, SourceFollowsSavePasswordExactly) {
  const struct {
    const char* file;
    const char* memory;
    const char* expected;
  } cases[] = {
      {"UserPassword=stored\n", "mem", "stored"},                   // absent means "Yes"
      {"SavePassword=Yes\nUserPassword=stored\n", "mem", "stored"}, //
      {"SavePassword=no\nUserPassword=stored\n", "mem", "stored"},  // only "No" turns saving off
      {"SavePassword=No\nUserPassword=stored\n", "mem", "mem"},     //
      {"SavePassword=No\n", "", ""},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    TestSettings config(folder, c.file);
    PasswordStore passwords(config, nullptr);
    // The stored password wins over the one in memory unless SavePassword is exactly "No". In the
    // last row both are empty, and so is the result.
    EXPECT_EQ(GetUserPassword(passwords, c.memory), c.expected) << c.file;
  }
}

// Spaces inside the password go as well as those around it: " pa ss " becomes "pass". A plain read
// is enough to write the cleaned form back to the file.
TEST(PasswordStore, CleaningRewritesTheFileButNeverWritesAnInMemoryPassword) {
  TempFolder folder;
  TestSettings config(folder, "UserPassword= pa ss \n");
  PasswordStore passwords(config, nullptr);
  EXPECT_EQ(GetUserPassword(passwords, ""), "pass");
  // The newline in the searched text proves that the trailing space went too.
  EXPECT_TRUE(FileHolds(config, "UserPassword=pass\n"));

  // The same store goes on with new settings, so it must not answer with the "pass" it read a
  // moment ago.
  config.Replace("SavePassword=No\n");
  EXPECT_EQ(GetUserPassword(passwords, " mem ory "), "memory");
  EXPECT_FALSE(FileHolds(config, "memory")) << "not remembered: memory only";
}

TEST(PasswordStore, APasswordTheUserDidNotKeepIsNeverWritten) {
  const struct {
    const char* settings;
    bool written;
  } cases[] = {
      {"SavePassword=No\n", false},
      {"SavePassword=Yes\n", true},
      {"", true},
      {"SavePassword=no\n", true}, // booleans compare exactly
  };
  for (const auto& c : cases) {
    for (bool withKeyring : {false, true}) {
      TempFolder folder;
      TestSettings config(folder, std::string("UserName=alice\n") + c.settings);
      FakeKeyring keyring;
      PasswordStore passwords(config, withKeyring ? &keyring : nullptr);
      StorePasswordIfKept(passwords, "in memory");
      // Either place counts as written. The search uses "inmemory", since the spaced form would be
      // missed in the file even if the password had been stored.
      const bool written = FileHolds(config, "inmemory") || keyring.items.count("alice") != 0;
      EXPECT_EQ(written, c.written) << c.settings << withKeyring;
      // With a keyring the file must stay without the password even when it is kept.
      EXPECT_EQ(FileHolds(config, "inmemory"), c.written && !withKeyring) << c.settings << withKeyring;
      // For the row with "No" the answer comes from the argument, for the others from the store.
      EXPECT_EQ(GetUserPassword(passwords, "in memory"), "inmemory") << "the sign-in has it either way";
    }
  }
}

// With a keyring.

TEST(PasswordStore, StoredInTheKeyringUnderTheUserAndNotInTheFile) {
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\nUserPassword=\nProxyHost=web.lan\n");
  FakeKeyring keyring;
  PasswordStore passwords(config, &keyring);
  passwords.Store(" new pass ");
  // Comparing the whole map also shows that no second item was made.
  EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"alice", "newpass"}}));
  // Searches for the key's name, because even the empty "UserPassword=" line that the file began
  // with has to go.
  EXPECT_FALSE(FileHolds(config, "UserPassword")) << ReadFile(config.FilePath());
  EXPECT_TRUE(FileHolds(config, "ProxyHost=web.lan"));
  EXPECT_EQ(passwords.Stored(), "newpass");

  // The next run finds it there.
  TestSettings reopened(folder, ReadFile(config.FilePath()));
  // A second store over a fresh settings object has nothing remembered, so the password can come
  // only from the keyring.
  PasswordStore next(reopened, &keyring);
  EXPECT_EQ(GetUserPassword(next, ""), "newpass");
}

TEST(PasswordStore, AClearPasswordInTheFileMovesIntoTheKeyringOnce) {
  ScopedLog log;
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\nUserPassword= old secret\nSavePassword=Yes\n");
  FakeKeyring keyring;
  keyring.items["bob"] = "someone else's";
  {
    PasswordStore passwords(config, &keyring);
    EXPECT_EQ(passwords.Stored(), "oldsecret");
    EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"alice", "oldsecret"}}))
        << "one account: another user's password goes";
    EXPECT_FALSE(FileHolds(config, "secret"));
    EXPECT_TRUE(FileHolds(config, "SavePassword=Yes"));
    // The first read has done the move and filled the store's memory; from here on a read must not
    // raise the count.
    const int calls = keyring.calls;
    EXPECT_EQ(passwords.Stored(), "oldsecret");
    EXPECT_EQ(keyring.calls, calls) << "what the keyring holds is remembered";
  }
  // This store starts with nothing remembered but finds no password in the file, so it reads the
  // keyring and logs no second move.
  PasswordStore nextRun(config, &keyring);
  EXPECT_EQ(nextRun.Stored(), "oldsecret");
  EXPECT_EQ(Count(log.Text(), kMovedLine), 1u) << log.Text();
  // "secret" is part of both the raw "old secret" and the cleaned "oldsecret", so one search
  // covers both forms.
  EXPECT_EQ(log.Text().find("secret"), std::string::npos) << "the password stays out of the log";
}

TEST(PasswordStore, WithoutAKeyringTheFileKeepsItAndTheLogSaysSoOnce) {
  // Whichever call finds the keyring unusable first.
  const struct {
    const char* settings;
    const char* first;
  } cases[] = {
      {"UserName=alice\nUserPassword=secret\n", "read"},
      {"UserName=alice\n", "read"},
      {"UserName=alice\n", "store"},
      {"UserName=alice\n", "forget"},
  };
  for (const auto& c : cases) {
    ScopedLog log;
    TempFolder folder;
    TestSettings config(folder, c.settings);
    FakeKeyring keyring;
    keyring.unavailable = true;
    PasswordStore passwords(config, &keyring);
    // Reading, storing and forgetting can each be the first to meet the unusable keyring, and each
    // must lead to the same state and a single log line.
    if (std::string(c.first) == "read")
      passwords.Stored();
    else if (std::string(c.first) == "store")
      passwords.Store("first");
    else
      passwords.Forget();
    // Taken after the first call, which may ask the keyring; the calls that follow must not.
    const int calls = keyring.calls;
    passwords.Store("secret");
    EXPECT_EQ(passwords.Stored(), "secret");
    passwords.Store("secret2");
    EXPECT_EQ(keyring.calls, calls) << "not asked again in this run";
    // The newline rules out leftovers of the earlier value, and "secret2" shows that a later Store
    // replaces the one before it.
    EXPECT_TRUE(FileHolds(config, "UserPassword=secret2\n")) << c.first;
    EXPECT_EQ(Count(log.Text(), kUnavailableLine), 1u) << c.first << "\n" << log.Text();
    EXPECT_EQ(log.Text().find("secret"), std::string::npos);
  }
}

TEST(PasswordStore, ForgetEmptiesTheKeyringAndTheFile) {
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\nUserPassword=in file\n");
  FakeKeyring keyring;
  keyring.items["alice"] = "in keyring";
  // Makes the first read fall back to the file, so the store has already found the keyring
  // unusable when Forget is called.
  keyring.unavailable = true;
  PasswordStore passwords(config, &keyring);
  EXPECT_EQ(passwords.Stored(), "infile");
  // The keyring came back (unlocked): a forgotten account goes from it too.
  keyring.unavailable = false;
  // Forget has to try the keyring again despite the earlier failure, or alice's item would outlive
  // the account.
  passwords.Forget();
  EXPECT_TRUE(keyring.items.empty());
  EXPECT_FALSE(FileHolds(config, "UserPassword"));
  // The remembered "infile" has to go as well, not just the two stored copies.
  EXPECT_EQ(passwords.Stored(), "");
}

TEST(PasswordStore, ARenamedAccountLeavesNoPasswordUnderTheOldName) {
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\n");
  FakeKeyring keyring;
  PasswordStore passwords(config, &keyring);
  passwords.Store("alice pass");
  // Changes the name behind the store's back, so the store must notice by itself that its
  // remembered password belongs to another user.
  WriteSetting(config, kx::key::UserName, "bob");
  EXPECT_EQ(passwords.Stored(), "") << "a password belongs to its user";
  passwords.Store("bob pass");
  // Storing for bob also removes the item under alice.
  EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"bob", "bobpass"}}));
}

TEST(PasswordStore, ThePeriodicSignInAsksTheKeyringNothing) {
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\n");
  FakeKeyring keyring;
  keyring.items["alice"] = "pass";
  PasswordStore passwords(config, &keyring);
  const wxString signedIn = GetUserPassword(passwords, "");
  // The first sign-in may read the keyring. Storing the same password again and reading it back,
  // three times over, must then cost no call.
  const int calls = keyring.calls;
  for (int i = 0; i < 3; ++i) {
    StorePasswordIfKept(passwords, signedIn);
    EXPECT_EQ(GetUserPassword(passwords, signedIn), "pass");
  }
  EXPECT_EQ(keyring.calls, calls);
}

TEST(PasswordStore, ATrialPasswordIsReadButNeverStored) {
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\n");
  FakeKeyring keyring;
  keyring.items["alice"] = "stored";
  PasswordStore passwords(config, &keyring);
  {
    // The trial lasts as long as this block; its end brings the stored password back.
    PasswordStore::Trial trial(passwords, " cand idate ");
    EXPECT_EQ(GetUserPassword(passwords, ""), "candidate");
    // While a trial is set, a read is answered from it without asking the keyring.
    EXPECT_EQ(keyring.calls, 0);
  }
  EXPECT_EQ(GetUserPassword(passwords, ""), "stored");
  EXPECT_FALSE(FileHolds(config, "candidate"));
}
