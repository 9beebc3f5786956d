#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>

#include "TestHelpers.h"
#include "misc/KXMiscFunctions.h"
#include "misc/KXStartAtLogon.h"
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

// The preferences' path hands the Task Scheduler the definition the
// installer put beside the program, not a built-in one: a broken one there
// is what the Task Scheduler refuses (wine keeps no more of a task than its
// settings, so the broken definition is what shows which one was read).
TEST(AutostartWin, ThePreferencesRegisterTheDefinitionBesideTheProgram) {
  if (!UnderWine())
    GTEST_SKIP() << "would replace this user's own logon task";
  // The name the installer gives it.
  const std::string beside = std::string((GetExeFolder(true) + "startup-task.xml").utf8_str());
  std::ofstream(beside, std::ios::binary) << "<Task version=\"1.2\"><Actions><Exec><Command>placeholder.exe</Command>";
  wxString error;
  const bool enabled = SetStartAtLogon(true, &error);
  SetStartAtLogon(false);
  DeleteFileA(beside.c_str());
  EXPECT_FALSE(enabled) << "a built-in definition was registered";
  EXPECT_NE(error.Find("the logon task can't be registered"), wxNOT_FOUND) << error;
}
