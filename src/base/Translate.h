#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

// The client's texts in the user's language, from the catalog "sorvanevpn"
// through the C library's gettext: the language is the one the environment
// asks for (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) when the C library has a
// locale for it, English otherwise. The framework's own catalog machinery is
// not used: it builds its table of every language it knows (about half a
// MiB that stays) only to learn that the texts are written in English.
//
// The framework's _() is switched off for the whole build
// (WXINTL_NO_GETTEXT_MACRO); this one takes its place, with the same
// keyword for the extraction script.
namespace kx {

inline constexpr const char* kTextDomain = "sorvanevpn";

// text in the user's language; text itself when the catalog has none (and
// for the empty text).
wxString Translate(const char* text);
wxString Translate(const wxString& text);

// Takes the catalog from the first of folders that has it for the user's
// language (each folder holds <language>/LC_MESSAGES/sorvanevpn.mo), else
// from the system's folder. Call once, after the locale was set from the
// environment. Whether a translation was found.
bool BindCatalog(const std::vector<std::string>& folders);

// The language of the messages' locale, e.g. "de_DE" for "de_DE.UTF-8";
// empty for the C and POSIX locales.
std::string MessagesLanguage();

} // namespace kx

#define _(text) ::kx::Translate(text)
