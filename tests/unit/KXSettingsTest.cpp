/*
 * Runs the settings code against real ini files in temporary folders, first the typed readers and
 * clamps, then the opening and saving of the file itself. The reader tests seed TestSettings with
 * raw ini text and compare the value returned, and where it matters what the file holds
 * afterwards. The file tests seed the folder by hand, call OpenSettingsFile, and look at the
 * result's config, migrated and problem before turning to the disk. Changes reach the disk through
 * Flush, so the tests that read a saved file back call it first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <wx/config.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include "TestHelpers.h"
#include "base/KXSettings.h"
#include "base/PasswordStore.h"

TEST(Settings, UserNameIsCleanedAndStoredCleaned) {
  TempFolder folder;
  TestSettings config(folder, "UserName= jo hn\t\n");
  EXPECT_EQ(GetUserName(config), "john");
  // No Flush is called here, so the read itself must have put the cleaned value on disk.
  EXPECT_NE(ReadFile(config.FilePath()).find("UserName=john"), std::string::npos) << ReadFile(config.FilePath());
}

TEST(Settings, CleanValuesAreNotRewritten) {
  TempFolder folder;
  TestSettings config(folder, "UserName=john\nUserPassword=secret\n");
  wxStructStat before, after;
  ASSERT_EQ(wxStat(config.FilePath(), &before), 0);
  EXPECT_EQ(GetUserName(config), "john");
  // With a null keyring the store takes the password from the settings file.
  PasswordStore passwords(config, nullptr);
  EXPECT_EQ(GetUserPassword(passwords, ""), "secret");
  // A rewrite would replace the file.
  config.Get().Flush();
  ASSERT_EQ(wxStat(config.FilePath(), &after), 0);
  // The inode tells one file from another, so a save that puts a new file in place of the old one
  // shows up even if the bytes are the same.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(Settings, YesNoAreCaseSensitiveAndDefaultsApply) {
  TempFolder folder;
  TestSettings config(folder, "ProxyEnabled=yes\nProxyAuthEnabled=Yes\nAutoRestoreProxy=No\n");
  // Only the exact spelling "Yes" counts: "yes" reads as false, while "Yes" on the next line reads
  // as true.
  EXPECT_FALSE(ReadSettingYes(config, "ProxyEnabled", false));
  EXPECT_TRUE(ReadSettingYes(config, "ProxyAuthEnabled", false));
  // ReadSettingNo answers whether the value is "No", so a stored "No" gives true.
  EXPECT_TRUE(ReadSettingNo(config, "AutoRestoreProxy", false));
  EXPECT_FALSE(ReadSettingYes(config, "ProxyAutoDetect", false));
  EXPECT_TRUE(ReadSettingYes(config, "Missing", true));
  EXPECT_EQ(ReadSettingLong(config, "MaxRecentConnections", 5), 5);
  EXPECT_EQ(ReadSetting(config, "TrafficAlertAction", "Nothing"), "Nothing");
}

TEST(Settings, Clamps) {
  // Values outside 1 to 100 fall back to 20 instead of moving to the nearest bound: 101 gives 20,
  // not 100, and 0 gives 20, not 1.
  const std::pair<long, long> traffic[] = {{0, 20}, {1, 1}, {100, 100}, {101, 20}, {150, 20}, {-3, 20}};
  for (auto [in, out] : traffic)
    EXPECT_EQ(ClampTrafficAlert(in), out) << in;
  // Here 0 is a valid value and stays. Too large a value is cut to the upper bound, so 30 gives
  // 20, but a negative one becomes 1, not 0.
  const std::pair<long, long> recent[] = {{0, 0}, {5, 5}, {20, 20}, {30, 20}, {-5, 1}};
  for (auto [in, out] : recent)
    EXPECT_EQ(ClampRecentConnections(in), out) << in;
}

TEST(SettingsFile, OldFileIsTakenOverOnlyWhenNoCurrentFile) {
  {
    TempFolder folder;
    folder.Write("DerereDUZ.ini", "UserName=old\n");
    SettingsOpenResult result = OpenSettingsFile(folder.Path(), "SorvaneVPN");
    EXPECT_TRUE(result.migrated);
    EXPECT_EQ(result.config->Read("UserName", ""), "old");
    // Taking over moves the old file: it must be gone, or a later start could find it again.
    EXPECT_FALSE(wxFileExists(folder.Path() + "DerereDUZ.ini"));
  }
  {
    TempFolder folder;
    folder.Write("DerereDUZ.ini", "UserName=old\n");
    folder.Write("SorvaneVPN.ini", "UserName=current\n");
    SettingsOpenResult result = OpenSettingsFile(folder.Path(), "SorvaneVPN");
    EXPECT_FALSE(result.migrated);
    EXPECT_EQ(result.config->Read("UserName", ""), "current");
    // When a current file exists its values win, and the old file stays where it is.
    EXPECT_TRUE(wxFileExists(folder.Path() + "DerereDUZ.ini"));
  }
}

TEST(SettingsFile, WrittenOwnerOnlyAlsoWhenItExistedBefore) {
  TempFolder folder;
  wxString path = folder.Write("SorvaneVPN.ini", "UserName=a\n");
  // Starting from 0644 shows that saving tightens the mode; a save that kept the mode it found
  // would leave the password readable by others.
  SetFileMode(path, 0644);
  {
    SettingsOpenResult result = OpenSettingsFile(folder.Path(), "SorvaneVPN");
    result.config->Write("UserPassword", "secret");
    result.config->Flush();
  }
  // The mode is compared only where the file system keeps permission bits.
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(path), 0600);
  }

  // The second half starts without a file, so the mode has to come from creating it.
  TempFolder fresh;
  {
    SettingsOpenResult result = OpenSettingsFile(fresh.Path(), "SorvaneVPN");
    result.config->Write("UserPassword", "secret");
    result.config->Flush();
  }
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(fresh.Path() + "SorvaneVPN.ini"), 0600);
  }
}

TEST(SettingsFile, GarbledFileKeepsEveryLineItCouldNotRead) {
  TempFolder folder;
  const std::string garbage = std::string("UserName=alice\n") + "no equals sign here\n" + "\x01\x02\xff\xfe binary\n" +
                              "[unclosed group\nProxyHost=proxy.example\n" + std::string(100000, 'x') + "\n";
  wxString path = folder.Write("SorvaneVPN.ini", garbage);
  {
    // Silences the wx log messages about the broken lines until the block ends.
    wxLogNull quiet;
    SettingsOpenResult result = OpenSettingsFile(folder.Path(), "SorvaneVPN");
    // Unreadable lines do not count as a problem; that is kept for a file that cannot be used at
    // all.
    EXPECT_TRUE(result.problem.empty());
    EXPECT_EQ(result.config->Read("UserName", ""), "alice");
    // Changes one value so that Flush has something to save; without it the lines below could
    // survive simply because nothing was written.
    result.config->Write("TalDllLogOptions", 0L);
    result.config->Flush();
  }
  const std::string after = ReadFile(path);
  EXPECT_NE(after.find("UserName=alice"), std::string::npos);
  EXPECT_NE(after.find("no equals sign here"), std::string::npos);
  EXPECT_NE(after.find("ProxyHost=proxy.example"), std::string::npos);
  EXPECT_NE(after.find(std::string(100000, 'x')), std::string::npos);
  EXPECT_NE(after.find("TalDllLogOptions=0"), std::string::npos);
}

TEST(SettingsFile, UnusableFileIsReportedAndNeverWritten) {
  TempFolder folder;
  // A folder under the file's name cannot be opened as a file, whatever rights the user running
  // the test has. The entry inside keeps it from being removed as an empty folder.
  ASSERT_TRUE(wxMkdir(folder.Path() + "SorvaneVPN.ini"));
  folder.Write("SorvaneVPN.ini/keep", "data");
  SettingsOpenResult result = OpenSettingsFile(folder.Path(), "SorvaneVPN");
  EXPECT_FALSE(result.problem.empty());
  // Even then there is a config to work with: it holds values in memory, and its Flush reports
  // success while the path on disk stays as it was.
  ASSERT_TRUE(result.config);
  result.config->Write("UserName", "bob");
  EXPECT_EQ(result.config->Read("UserName", ""), "bob");
  EXPECT_TRUE(result.config->Flush());
  EXPECT_TRUE(wxDirExists(folder.Path() + "SorvaneVPN.ini"));
  EXPECT_EQ(ReadFile(folder.Path() + "SorvaneVPN.ini/keep"), "data");
}
