#include <gtest/gtest.h>

#include <windows.h>

#include "TestHelpers.h"
#include "platform/Autostart.h"

// The logon task through the Task Scheduler: registered from the installed
// definition with the program put in, seen as enabled, removed.
TEST(AutostartWin, LogonTaskFromTheInstalledDefinition) {
  if (UnderWine())
    GTEST_SKIP() << "wine's Task Scheduler refuses a logon trigger (SCHED_E_UNEXPECTEDNODE)";
  TempFolder folder;
  const wxString definition = folder.Write("startup-task.xml", ReadFile(SORVANE_STARTUP_TASK));
  const std::string name = "SorvaneVPN-test-" + std::to_string(GetCurrentProcessId());
  std::string error;
  ASSERT_TRUE(platform::DisableAutostart(name, &error)) << "none there is fine: " << error;
  EXPECT_FALSE(platform::IsAutostartEnabled(name));
  ASSERT_TRUE(platform::EnableAutostart(name, "C:\\Program Files\\SorvaneVPN\\SorvaneVPN.exe",
                                        std::string(definition.utf8_str()), &error))
      << error;
  EXPECT_TRUE(platform::IsAutostartEnabled(name));
  ASSERT_TRUE(platform::DisableAutostart(name, &error)) << error;
  EXPECT_FALSE(platform::IsAutostartEnabled(name));
}
