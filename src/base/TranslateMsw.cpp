// Windows has no gettext in its C library: the catalogs are read by the
// framework's loader (the same .mo files, <folder>/<language>/LC_MESSAGES/),
// for the language of the user's Windows settings unless the environment
// asks for another, as on Linux.
#include "base/Translate.h"

#include <windows.h>

#include <cstdlib>
#include <wx/translation.h>

namespace kx {

namespace {

// The first language the environment names, else the user's default.
std::string WantedLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      const std::string text = value;
      return text.substr(0, text.find_first_of(":.@"));
    }
  }
  wchar_t locale[LOCALE_NAME_MAX_LENGTH] = L"";
  if (GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH) <= 0)
    return std::string();
  std::string name = wxString(locale).ToStdString();
  for (char& c : name)
    c = c == '-' ? '_' : c;
  return name;
}

} // namespace

wxString Translate(const char* text) {
  if (!text || !*text)
    return wxString();
  return Translate(wxString::FromUTF8(text));
}

wxString Translate(const wxString& text) {
  if (text.empty())
    return text;
  wxTranslations* translations = wxTranslations::Get();
  const wxString* translated = translations ? translations->GetTranslatedString(text, kTextDomain) : nullptr;
  return translated ? *translated : text;
}

bool BindCatalog(const std::vector<std::string>& folders) {
  const std::string language = MessagesLanguage();
  if (language.empty())
    return false;
  for (const std::string& folder : folders) {
    if (!folder.empty())
      wxFileTranslationsLoader::AddCatalogLookupPathPrefix(wxString::FromUTF8(folder.c_str()));
  }
  auto* translations = new wxTranslations;
  translations->SetLanguage(wxString::FromUTF8(language.c_str()));
  wxTranslations::Set(translations);
  // The texts are written in English: no catalog is needed for it.
  return translations->AddCatalog(kTextDomain, wxLANGUAGE_ENGLISH_US);
}

std::string MessagesLanguage() {
  const std::string language = WantedLanguage();
  if (language.empty() || language == "C" || language == "POSIX")
    return std::string();
  return language;
}

} // namespace kx
