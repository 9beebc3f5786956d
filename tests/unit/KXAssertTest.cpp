/*
 * Checks that a failed assertion is logged with its message and a backtrace while the program goes
 * on, and that a backtrace can be taken by itself.
 */
#include <gtest/gtest.h>

#include <wx/debug.h>

#include "TestHelpers.h"
#include "base/KXAssert.h"

namespace {

void FailingCheck() {
  wxFAIL_MSG("something odd");
}

} // namespace

TEST(Assert, FailedAssertionLogsWarningAndBacktraceAndGoesOn) {
  ScopedLog log;
  InstallAssertHandler();
  FailingCheck();
  // No text is given here, so the record shows "No message" and quotes the condition as written.
  wxASSERT(1 + 1 == 3);
  const std::string text = log.Text();
  EXPECT_NE(text.find("*** WARNING: Assert on "), std::string::npos) << text;
  EXPECT_NE(text.find("failed with message \"something odd\""), std::string::npos) << text;
  EXPECT_NE(text.find("Condition 1 + 1 == 3 failed with message \"No message\""), std::string::npos) << text;
  EXPECT_NE(text.find("): Backtrace:\n[0] "), std::string::npos) << text;
  // The handler stays installed after reporting.
  EXPECT_NE(wxTheAssertHandler, nullptr);
}

TEST(Assert, BacktraceNamesTheCallerFrames) {
  const wxString trace = GetBacktrace();
  EXPECT_TRUE(trace.StartsWith("[0] ")) << trace;
  EXPECT_NE(trace.Find("BacktraceNamesTheCallerFrames"), wxNOT_FOUND) << trace;
  // Every line is "[n] name (module)..." or "[n] 0x..." and ends with a location part.
  wxArrayString lines = wxSplit(trace.BeforeLast('\n'), '\n');
  // The final line break was cut before splitting; otherwise an empty last line would fail this
  // check.
  for (const wxString& line : lines)
    EXPECT_TRUE(line.Contains(" at ") || line.EndsWith(" (Unknown file/line)")) << line;
}
