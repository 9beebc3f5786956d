#include <gtest/gtest.h>

#include <unistd.h>

#include "../service/ScopedEnvironment.h"
#include "TestHelpers.h"
#include "misc/KXStartAtLogon.h"

TEST(StartAtLogon, TheEntryFollowsTheChoiceAndStartsThisProgram) {
  ScopedEnvironment env;
  TempFolder config;
  env.Set("XDG_CONFIG_HOME", config.Str());
  EXPECT_FALSE(IsStartAtLogonEnabled());
  EXPECT_TRUE(SetStartAtLogon(false)) << "removing what is not there";
  wxString error;
  ASSERT_TRUE(SetStartAtLogon(true, &error)) << error;
  EXPECT_TRUE(IsStartAtLogonEnabled());
  EXPECT_NE(ReadFile(config.Path() + "autostart/SorvaneVPN.desktop").find("Exec="), std::string::npos);
  ASSERT_TRUE(SetStartAtLogon(false));
  EXPECT_FALSE(IsStartAtLogonEnabled());
}

TEST(Elevation, AsRootTheProgramRunsDirectlyWithItsArgumentsAsTheyAre) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: others go through pkexec and its agent";
  TempFolder folder;
  const wxString marker = folder.Path() + "it ran; really";
  long code = -100;
  ASSERT_TRUE(NWExecuteWithUACIfNeeded("/bin/sh", true, {"-c", "touch \"$1\"; exit 7", "sh", marker}, true, &code));
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(wxFileExists(marker)) << "one argument, blanks and semicolon included";
  EXPECT_FALSE(NWExecuteWithUACIfNeeded("/nonexistent/program", true, {}, true, &code));
  EXPECT_EQ(code, -1);
}
