/*
 * Checks that private folders end up with mode 0700 and that the configuration and run-time
 * folders are worked out from environment variables. The tests work inside a TempFolder and read
 * permissions back with FileMode. The last test changes variables of the whole process step by
 * step, each step building on the values the one before it left, so its order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "TestHelpers.h"
#include "platform/Folders.h"

TEST(Folders, PrivateFolderIsMadeAndTightened) {
  TempFolder folder;
  const std::string path = folder.Str() + "/a/b/c";
  std::string error;
  ASSERT_TRUE(platform::MakePrivateFolder(path, &error)) << error;
  EXPECT_EQ(FileMode(wxString::FromUTF8(path.c_str())), 0700);
  // Loosens the finished folder to 0755, so the second call meets an existing folder and has to
  // bring it back to 0700. The trailing slash must make no difference.
  chmod(path.c_str(), 0755);
  ASSERT_TRUE(platform::MakePrivateFolder(path + "/", &error)) << error;
  EXPECT_EQ(FileMode(wxString::FromUTF8(path.c_str())), 0700);
}

TEST(Folders, PrivateFolderRefusals) {
  TempFolder folder;
  folder.Write("file", "x");
  std::string error;
  EXPECT_FALSE(platform::MakePrivateFolder(folder.Str() + "/file", &error));
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
  // A plain file stands where a parent folder is needed, so nothing can be made below it.
  EXPECT_FALSE(platform::MakePrivateFolder(folder.Str() + "/file/below", &error));
  EXPECT_FALSE(platform::MakePrivateFolder("relative/path", &error));
}

TEST(Folders, ConfigAndRuntimeFoldersFollowTheEnvironment) {
  TempFolder folder;
  const char* oldConfig = getenv("XDG_CONFIG_HOME");
  const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
  std::string savedConfig = oldConfig ? oldConfig : "", savedRuntime = oldRuntime ? oldRuntime : "";

  setenv("XDG_CONFIG_HOME", (folder.Str() + "/cfg").c_str(), 1);
  EXPECT_EQ(platform::UserConfigDir(), folder.Str() + "/cfg");
  // A relative value is passed over, and the result falls back to .config under HOME.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(platform::UserConfigDir(), "/home/someone/.config");

  setenv("XDG_RUNTIME_DIR", folder.Str().c_str(), 1);
  EXPECT_EQ(platform::RuntimeFolder(), folder.Str() + "/sorvanevpn");
  EXPECT_EQ(FileMode(folder.Path() + "sorvanevpn"), 0700);
  // A planted link is not followed.
  TempFolder other;
  // RuntimeFolder has just made this name a folder, so unlink fails on it and rmdir frees the name
  // for the link.
  unlink((folder.Str() + "/sorvanevpn").c_str());
  rmdir((folder.Str() + "/sorvanevpn").c_str());
  ASSERT_EQ(symlink(other.Str().c_str(), (folder.Str() + "/sorvanevpn").c_str()), 0);
  EXPECT_EQ(platform::RuntimeFolder(), "");

  // Without a run-time folder: the user's cache folder, never a shared one.
  unsetenv("XDG_RUNTIME_DIR");
  const char* oldCache = getenv("XDG_CACHE_HOME");
  const std::string savedCache = oldCache ? oldCache : "";
  setenv("XDG_CACHE_HOME", (folder.Str() + "/cache").c_str(), 1);
  EXPECT_EQ(platform::RuntimeFolder(), folder.Str() + "/cache/sorvanevpn-run");
  EXPECT_EQ(FileMode(folder.Path() + "cache/sorvanevpn-run"), 0700);
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", (folder.Str() + "/home").c_str(), 1);
  EXPECT_EQ(platform::RuntimeFolder(), folder.Str() + "/home/.cache/sorvanevpn-run");
  if (oldCache)
    setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);

  if (oldConfig)
    setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (oldRuntime)
    setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}
