/*
 * Looks up texts in the program's gettext catalog and returns them as wxString. BindCatalog picks
 * the folder that later lookups use; a text without a translation comes back unchanged.
 */
#include "base/Translate.h"

#include <clocale>
#include <cstring>
#include <libintl.h>

namespace kx {

namespace {

// A loaded catalog answers the empty text with its header.
bool CatalogFound() {
  const char* header = dgettext(kTextDomain, "");
  return header && *header;
}

} // namespace

wxString Translate(const char* text) {
  if (!text || !*text)
    return wxString();
  return wxString::FromUTF8(dgettext(kTextDomain, text));
}

wxString Translate(const wxString& text) {
  if (text.empty())
    return text;
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return wxString::FromUTF8(dgettext(kTextDomain, utf8.data()));
}

// The locale must be set before this call: in the "C" locale gettext finds no catalog in any
// folder, and the result is false.
bool BindCatalog(const std::vector<std::string>& folders) {
  // The C library's own folder, where a catalog goes by default.
  const char* current = bindtextdomain(kTextDomain, nullptr);
  // Copied because the returned pointer belongs to the library and the loop below binds the domain
  // anew.
  const std::string system = current ? current : "";
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  for (const std::string& folder : folders) {
    if (folder.empty())
      continue;
    bindtextdomain(kTextDomain, folder.c_str());
    if (CatalogFound())
      return true;
  }
  if (system.empty())
    return false;
  // The loop left the last folder tried bound, so the default is put back before the final check.
  bindtextdomain(kTextDomain, system.c_str());
  return CatalogFound();
}

std::string MessagesLanguage() {
  const char* locale = setlocale(LC_MESSAGES, nullptr);
  if (!locale || !strcmp(locale, "C") || !strcmp(locale, "POSIX") || !strncmp(locale, "C.", 2))
    return std::string();
  const std::string name = locale;
  // Cuts encoding and modifier: "de_AT.UTF-8" and "de_AT@euro" both give "de_AT"; a name with
  // neither stays whole.
  return name.substr(0, name.find_first_of(".@"));
}

} // namespace kx
