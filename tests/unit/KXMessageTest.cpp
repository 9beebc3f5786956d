#include <gtest/gtest.h>

#include <wx/defs.h>

#include "TestHelpers.h"
#include "base/AppState.h"
#include "base/KXMessage.h"

TEST(ShowMessage, LogOnlyReturnsOkWithoutAskingAndLogsNoAnswer) {
  ScopedLog log;
  bool asked = false;
  int answer = ShowMessageWith("Just a notice", false, wxOK | wxICON_INFORMATION, [&] {
    asked = true;
    return wxCANCEL;
  });
  EXPECT_EQ(answer, wxOK);
  EXPECT_FALSE(asked);
  EXPECT_NE(log.Text().find("): Just a notice\n"), std::string::npos);
  EXPECT_EQ(log.Text().find("*"), std::string::npos);
  EXPECT_EQ(kx::AppState::Get().ExitStatus(), 0);
}

TEST(ShowMessage, ErrorIconMarksTheRunWhetherShownOrNot) {
  for (bool show : {false, true}) {
    ScopedLog log;
    ShowMessageWith("Broken", show, wxOK | wxICON_ERROR, [] { return wxOK; });
    EXPECT_EQ(kx::AppState::Get().ExitStatus(), -7) << show;
  }
}

TEST(ShowMessage, EveryAnswerIsLogged) {
  const struct {
    int answer;
    const char* line;
  } cases[] = {{wxYES, "*YES\n"}, {wxOK, "*OK\n"}, {wxNO, "*NO\n"}, {wxCANCEL, "*CANCEL\n"}, {4711, "*WAT? 4711\n"}};
  for (const auto& c : cases) {
    ScopedLog log;
    EXPECT_EQ(ShowMessageWith("Question?", true, wxYES_NO, [&] { return c.answer; }), c.answer);
    const std::string text = log.Text();
    const size_t question = text.find("Question?\n");
    const size_t answer = text.find(c.line);
    ASSERT_NE(answer, std::string::npos) << c.line;
    EXPECT_LT(question, answer);
  }
}

TEST(ShowMessage, NonAsciiTextIsLoggedAsUtf8) {
  ScopedLog log;
  LogNotice(wxString::FromUTF8("Zürich – 東京"), wxOK);
  EXPECT_NE(log.Text().find("Zürich – 東京\n"), std::string::npos);
}
