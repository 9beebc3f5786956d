// The catalogs as the build compiles them (<build>/locale/LANG/LC_MESSAGES/)
// are found for each language and give its texts; on Windows through the
// framework's loader, on Linux through gettext.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <wx/translation.h>
#endif

#include "base/Translate.h"

namespace {

void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
  // gettext reads LANGUAGE anew after a change of the locale (the client
  // sets both once, at its start).
  const std::string messages = setlocale(LC_MESSAGES, nullptr);
  setlocale(LC_MESSAGES, "C");
  setlocale(LC_MESSAGES, messages.c_str());
#endif
}

class CatalogTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef _WIN32
    // gettext follows LANGUAGE only under a locale other than C (C.UTF-8,
    // which every Debian has, will do).
    for (const char* name : {"C.UTF-8", "de_DE.UTF-8", "en_US.UTF-8"}) {
      if (setlocale(LC_ALL, name)) {
        m_localeFound = true;
        break;
      }
    }
#else
    m_localeFound = true;
#endif
  }

  void TearDown() override {
    // The other tests read the texts as written.
    SetVariable("LANGUAGE", nullptr);
#ifdef _WIN32
    wxTranslations::Set(nullptr);
#else
    setlocale(LC_ALL, "C");
#endif
  }

  bool m_localeFound = false;
};

TEST_F(CatalogTest, EachLanguageIsFoundAndSpeaks) {
  if (!m_localeFound)
    GTEST_SKIP() << "no locale other than C on this machine: gettext would ignore LANGUAGE";
  // A text and its translation, from each kind of language name: a plain
  // one, one with its country, scripts without Latin letters.
  const struct {
    const char* language;
    const char* close;
  } cases[] = {{"fr", "Fermer"}, {"pt_BR", "Fechar"}, {"ru", "Закрыть"}, {"ja", "閉じる"}, {"zh_CN", "关闭"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    SetVariable("LANGUAGE", c.language);
    ASSERT_TRUE(kx::BindCatalog({SORVANE_LOCALE_DIR}));
    EXPECT_EQ(std::string(kx::Translate("Close").utf8_str()), c.close);
  }
}

TEST_F(CatalogTest, ALanguageWithoutCatalogKeepsTheTextsAsWritten) {
  if (!m_localeFound)
    GTEST_SKIP() << "no locale other than C on this machine";
  SetVariable("LANGUAGE", "sv");
  kx::BindCatalog({SORVANE_LOCALE_DIR});
  EXPECT_EQ(std::string(kx::Translate("Close").utf8_str()), "Close");
}

} // namespace
