/*
 * Checks how the program enters itself in the desktop's autostart folder and how it reads its own
 * entry back. The fixture moves the configuration folder to a temporary one, so enabling,
 * disabling and asking all work on files the test can read or plant. The quoting of the Exec line
 * is checked separately, without files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../service/ScopedEnvironment.h"
#include "TestHelpers.h"
#include "platform/Autostart.h"

namespace {

class Autostart : public ::testing::Test {
protected:
  void SetUp() override { env.Set("XDG_CONFIG_HOME", config.Str()); }
  wxString EntryPath() const { return config.Path() + "autostart/SorvaneVPN.desktop"; }

  ScopedEnvironment env;
  TempFolder config;
  TempFolder install;
};

} // namespace

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_FALSE(platform::IsAutostartEnabled("SorvaneVPN"));
  EXPECT_TRUE(platform::DisableAutostart("SorvaneVPN")) << "nothing there is fine";

  // Holds one line of each kind: TryExec is to go, Exec is to be replaced, and the Exec of the
  // second group must stay, as only the [Desktop Entry] group describes the program itself.
  const wxString entry =
      install.Write("sorvanevpn-autostart.desktop", "[Desktop Entry]\nType=Application\nName=SorvaneVPN\nTryExec=old\n"
                                                    "Exec=SorvaneVPN --old\nX-GNOME-Autostart-enabled=true\n"
                                                    "[Desktop Action Other]\nExec=keep me\n");
  std::string error;
  ASSERT_TRUE(platform::EnableAutostart("SorvaneVPN", "/opt/Sorvane VPN/bin/SorvaneVPN", entry.ToStdString(), &error))
      << error;
  EXPECT_TRUE(platform::IsAutostartEnabled("SorvaneVPN"));
  EXPECT_EQ(ReadFile(EntryPath()), "[Desktop Entry]\nType=Application\nName=SorvaneVPN\n"
                                   "Exec=\"/opt/Sorvane VPN/bin/SorvaneVPN\"\nX-GNOME-Autostart-enabled=true\n"
                                   "[Desktop Action Other]\nExec=keep me\n");
  EXPECT_EQ(FileMode(config.Path() + "autostart"), 0755);

  ASSERT_TRUE(platform::DisableAutostart("SorvaneVPN"));
  EXPECT_FALSE(wxFileExists(EntryPath()));
  EXPECT_FALSE(platform::IsAutostartEnabled("SorvaneVPN"));
}

TEST_F(Autostart, WithoutTheInstalledEntryAPlainOneIsWritten) {
  ASSERT_TRUE(platform::EnableAutostart("SorvaneVPN", "/usr/bin/SorvaneVPN", "/nonexistent.desktop"));
  EXPECT_EQ(ReadFile(EntryPath()), "[Desktop Entry]\nType=Application\nName=SorvaneVPN\nExec=/usr/bin/SorvaneVPN\n");
  EXPECT_TRUE(platform::IsAutostartEnabled("SorvaneVPN"));
}

TEST_F(Autostart, AnEntryThatDisablesItselfCountsAsOff) {
  // The file's presence is not enough: its [Desktop Entry] group needs an Exec line, and neither
  // Hidden=true nor X-GNOME-Autostart-enabled=false may stand there.
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nName=no command\n", false},
      {"[Other]\nExec=x\n", false},
      {"", false},
  };
  ASSERT_TRUE(wxMkdir(config.Path() + "autostart"));
  for (const auto& c : cases) {
    config.Write("autostart/SorvaneVPN.desktop", c.text);
    EXPECT_EQ(platform::IsAutostartEnabled("SorvaneVPN"), c.enabled) << c.text;
  }
}

TEST_F(Autostart, AFolderThatCannotBeWrittenIsAnErrorWithItsReason) {
  // A plain file with the folder's name makes the write fail for root as well, which permission
  // bits would not.
  config.Write("autostart", "a file where the folder should be");
  std::string error;
  EXPECT_FALSE(platform::EnableAutostart("SorvaneVPN", "/usr/bin/SorvaneVPN", "", &error));
  EXPECT_NE(error.find("autostart"), std::string::npos) << error;
  EXPECT_FALSE(platform::IsAutostartEnabled("SorvaneVPN"));
}

TEST(AutostartExec, ArgumentsAreQuotedByTheDesktopEntryRules) {
  // Under the C++ escapes the third path is /opt/a"b$c`d\e; it is put in quotes and each of the
  // four special characters gets a backslash. A percent sign is doubled because it starts a field
  // code in Exec lines, and needs no quotes. An empty argument needs them, or it would vanish.
  const struct {
    const char *in, *out;
  } cases[] = {
      {"/usr/bin/SorvaneVPN", "/usr/bin/SorvaneVPN"},
      {"/opt/My VPN/SorvaneVPN", "\"/opt/My VPN/SorvaneVPN\""},
      {"/opt/a\"b$c`d\\e", "\"/opt/a\\\"b\\$c\\`d\\\\e\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"", "\"\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::QuoteExecArgument(c.in), c.out) << c.in;
}
