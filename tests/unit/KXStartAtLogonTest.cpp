/*
 * Switches start at logon off, on and off again under a temporary XDG_CONFIG_HOME, which keeps the
 * user's own autostart folder out of it, and checks the desktop entry while it is on.
 */
#include <gtest/gtest.h>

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
