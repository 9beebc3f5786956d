/*
 * Checks that files, streams and folders made by the platform code are open to their owner only,
 * and that the user's folders follow the environment. Modes are compared only where
 * FilePermissionsKept() says the file system keeps them; the other checks run everywhere. Each
 * test works inside its own TempFolder.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "TestHelpers.h"
#include "platform/Folders.h"
#include "platform/PrivateFile.h"

TEST(PrivateFileWin, NewFilesAndTruncatedOnesAreOwnerOnly) {
  TempFolder folder;
  const std::string fresh = folder.Str() + "/fresh.dat";
  platform::PrivateFile file;
  // True asks for a new file and fails on an existing one; false, used further down, empties an
  // existing file and narrows its access. One PrivateFile serves all these opens, closed between
  // them.
  ASSERT_EQ(file.Open(fresh, true), platform::PrivateOpen::Ok);
  ASSERT_TRUE(file.Write("abc", 3));
  ASSERT_TRUE(file.Close());
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(wxString::FromUTF8(fresh.c_str())), 0600);
  }
  EXPECT_EQ(file.Open(fresh, true), platform::PrivateOpen::Failed) << "exclusive: never over a file";

  const wxString wide = folder.Write("wide.dat", "a longer old content");
  SetFileMode(wide, 0644);
  if (FilePermissionsKept()) {
    // Makes sure the file really starts out open to others; otherwise the 0600 after reopening
    // would prove nothing.
    ASSERT_EQ(FileMode(wide), 0666);
  }
  ASSERT_EQ(file.Open(std::string(wide.utf8_str()), false), platform::PrivateOpen::Ok);
  ASSERT_TRUE(file.Write("new", 3));
  ASSERT_TRUE(file.Close());
  // The new text is shorter than the old, so a file that wasn't truncated would show leftovers
  // here.
  EXPECT_EQ(ReadFile(wide), "new");
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(wide), 0600);
  }

  // A missing parent folder has its own result, apart from Failed for a file that already exists.
  EXPECT_EQ(file.Open(folder.Str() + "/missing/x.dat", true), platform::PrivateOpen::NoFolder);
}

TEST(PrivateFileWin, StreamsAndUniqueFoldersAreOwnerOnly) {
  TempFolder folder;
  const std::string path = folder.Str() + "/stream.dat";
  FILE* stream = platform::OpenPrivateStream(path);
  ASSERT_NE(stream, nullptr);
  fputs("text", stream);
  fclose(stream);
  EXPECT_EQ(ReadFile(wxString::FromUTF8(path.c_str())), "text");
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(wxString::FromUTF8(path.c_str())), 0600);
  }

  // The argument is a prefix, not a full path: the same one given twice must yield two different
  // folders.
  const std::string one = platform::MakeUniquePrivateFolder(folder.Str() + "/stage-");
  const std::string two = platform::MakeUniquePrivateFolder(folder.Str() + "/stage-");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  EXPECT_NE(one, two);
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(wxString::FromUTF8(one.c_str())), 0700);
  }
  // What is made inside inherits the folder's owner-only access.
  const wxString inner = wxString::FromUTF8((one + "/inner.txt").c_str());
  // Opened with the plain C runtime call, so the 0600 below can only come from the folder.
  FILE* plain = _wfopen(inner.wc_str(), L"wb");
  ASSERT_NE(plain, nullptr);
  fclose(plain);
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(inner), 0600);
  }
}

TEST(FoldersWin, PrivateFolderAndTheUsersFolders) {
  TempFolder folder;
  const std::string path = folder.Str() + "/a/b/private";
  std::string error;
  // Neither a nor a/b exists yet, so the missing parents have to be made on the way.
  ASSERT_TRUE(platform::MakePrivateFolder(path, &error)) << error;
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(wxString::FromUTF8(path.c_str())), 0700);
  }
  EXPECT_TRUE(platform::MakePrivateFolder(path + "\\", &error)) << "an existing one is fine: " << error;
  EXPECT_FALSE(platform::MakePrivateFolder("relative\\folder", &error));
  EXPECT_NE(error.find("not an absolute path"), std::string::npos);

  SetEnvironmentVariableA("APPDATA", "C:\\users\\someone\\AppData\\Roaming");
  EXPECT_EQ(platform::UserConfigDir(), "C:\\users\\someone\\AppData\\Roaming");
  SetEnvironmentVariableA("LOCALAPPDATA", (folder.Str() + "/local").c_str());
  const std::string runtime = platform::RuntimeFolder();
  // The variable's value is kept as written, forward slash included, and the rest is joined with
  // backslashes. The call also creates the folder, whose mode is read next.
  EXPECT_EQ(runtime, folder.Str() + "/local\\Sorvane\\SorvaneVPN\\run");
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(wxString::FromUTF8(runtime.c_str())), 0700);
  }
  EXPECT_FALSE(platform::UserLoginName().empty());
  EXPECT_NE(platform::ExecutablePath().find(".exe"), std::string::npos);
}
