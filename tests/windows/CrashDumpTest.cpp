#include <gtest/gtest.h>

#include <windows.h>

#include "TestHelpers.h"
#include "WinTestHelpers.h"

// A crash of each kind, in a stand-in program with the handlers installed:
// an owner-only minidump, the result line in the log, the program's shutdown
// run on the crash thread (it ends the process with 7).
TEST(CrashDumpWin, EveryKindOfCrashWritesAMinidumpAndRunsTheShutdown) {
  for (const char* mode : {"access-violation", "abort"}) {
    TempFolder folder;
    const std::string dump = folder.Str() + "/memory_dump.dmp";
    const std::string log = folder.Str() + "/log.txt";
    const std::string marker = folder.Str() + "/shutdown.txt";
    EXPECT_EQ(RunProgram(SORVANE_STUB_CRASHER, {dump, log, marker, mode}), 7) << mode;
    const std::string written = ReadFile(wxString::FromUTF8(dump.c_str()));
    EXPECT_EQ(written.substr(0, 4), "MDMP") << mode;
    EXPECT_NE(written.find("SorvaneVPN crash test"), std::string::npos) << mode << ": the header as its comment";
    if (FilePermissionsKept()) {
      EXPECT_EQ(FileMode(wxString::FromUTF8(dump.c_str())), 0600) << mode;
    }
    EXPECT_NE(ReadFile(wxString::FromUTF8(log.c_str()))
                  .find("********* Memory dump result: Correctly saved memory dump file"),
              std::string::npos)
        << mode;
    EXPECT_EQ(ReadFile(wxString::FromUTF8(marker.c_str())), "Correctly saved memory dump file") << mode;
  }
}

TEST(CrashDumpWin, DumpThatCannotBeCreatedIsReported) {
  TempFolder folder;
  const std::string dump = folder.Str() + "/missing/memory_dump.dmp";
  const std::string marker = folder.Str() + "/shutdown.txt";
  EXPECT_EQ(RunProgram(SORVANE_STUB_CRASHER, {dump, folder.Str() + "/log.txt", marker, "access-violation"}), 7);
  EXPECT_EQ(ReadFile(wxString::FromUTF8(marker.c_str())), "Can't create dump file: Error 3");
}

// A parameter the C runtime refuses is logged and the program goes on: no
// dump, no shutdown (wine's runtime never calls the handler).
TEST(CrashDumpWin, AnInvalidParameterIsLoggedAndTheProgramGoesOn) {
  if (UnderWine())
    GTEST_SKIP() << "wine's C runtime calls no invalid-parameter handler";
  TempFolder folder;
  const std::string dump = folder.Str() + "/memory_dump.dmp";
  const std::string log = folder.Str() + "/log.txt";
  const std::string marker = folder.Str() + "/shutdown.txt";
  EXPECT_EQ(RunProgram(SORVANE_STUB_CRASHER, {dump, log, marker, "invalid-parameter"}), 4);
  EXPECT_NE(ReadFile(wxString::FromUTF8(log.c_str())).find("Invalid parameter detected in function "),
            std::string::npos);
  EXPECT_EQ(GetFileAttributesA(dump.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA(marker.c_str()), INVALID_FILE_ATTRIBUTES);
}
