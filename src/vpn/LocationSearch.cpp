/*
 * Turns location names and typed text into one comparable form and matches them by substring.
 * Building the index walks the region tree and folds each country's texts into a single string. A
 * search folds the typed text the same way, splits it into words and keeps the entries that hold
 * all of them. Results are positions in the index's entries, so they hold only until the next
 * build. Entries point into the tree, which must outlive their use.
 */
#include "vpn/LocationSearch.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <glib.h>
#endif

#include <algorithm>

#include "service/TalLocation.h"

namespace {

#ifdef _WIN32
// Combining marks (accents and the like), as the decomposition leaves them.
bool IsMark(wchar_t c) {
  return (c >= 0x0300 && c <= 0x036f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
         (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f);
}

// Compatibility decomposition, marks dropped, lower case of the invariant
// locale.
std::wstring FoldWide(const std::wstring& wide) {
  if (wide.empty())
    return {};
  std::wstring decomposed = wide;
  const int estimate = NormalizeString(NormalizationKD, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
  // The first call only estimates the length, and the second returns the real one, to which the
  // buffer is cut. If either fails, the text goes on undecomposed.
  if (estimate > 0) {
    std::wstring out(static_cast<size_t>(estimate), L'\0');
    const int size =
        NormalizeString(NormalizationKD, wide.c_str(), static_cast<int>(wide.size()), out.data(), estimate);
    if (size > 0) {
      out.resize(static_cast<size_t>(size));
      decomposed = out;
    }
  }
  std::wstring bare;
  for (wchar_t c : decomposed)
    if (!IsMark(c))
      bare += c;
  if (bare.empty())
    return bare;
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, bare.c_str(), static_cast<int>(bare.size()),
                                 nullptr, 0, nullptr, nullptr, 0);
  std::wstring lower(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  // When the lower-casing fails or its length differs from the one announced, the text is returned
  // without marks but in its original case.
  if (size <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, bare.c_str(), static_cast<int>(bare.size()),
                                 lower.data(), size, nullptr, nullptr, 0) != size)
    return bare;
  return lower;
}
#else
// Compatibility decomposition, marks dropped, Unicode's case fold.
std::string FoldGlib(const std::string& utf8) {
  gchar* decomposed = g_utf8_normalize(utf8.c_str(), static_cast<gssize>(utf8.size()), G_NORMALIZE_NFKD);
  // GLib returns null for invalid UTF-8; such text folds to nothing.
  if (!decomposed)
    return {};
  std::string bare;
  for (const gchar* p = decomposed; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    const GUnicodeType type = g_unichar_type(c);
    if (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK)
      continue;
    // Copies all the bytes of one character, which may be more than one in UTF-8.
    bare.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
  }
  g_free(decomposed);
  gchar* folded = g_utf8_casefold(bare.c_str(), static_cast<gssize>(bare.size()));
  std::string text = folded ? folded : "";
  g_free(folded);
  return text;
}
#endif

// Letters the decomposition leaves whole that people type without their
// stroke or ligature (lower case: the case fold came first).
const wchar_t* BaseOf(wchar_t c) {
  switch (c) {
  case L'\u0142':
    return L"l"; // ł
  case L'\u00f8':
    return L"o"; // ø
  case L'\u0111':
    return L"d"; // đ
  case L'\u0127':
    return L"h"; // ħ
  case L'\u0131':
    return L"i"; // ı
  case L'\u00e6':
    return L"ae";
  case L'\u0153':
    return L"oe";
  case L'\u00f0':
    return L"d"; // ð
  case L'\u00fe':
    return L"th";
  case L'\u00df':
    return L"ss"; // where the case fold keeps it
  default:
    return nullptr;
  }
}

void CollectEntries(const TalRegion& region, const wxString& path, std::vector<SearchEntry>& out,
                    const std::string& foldedPath) {
  for (const auto& sub : region.subRegions) {
    const wxString name = sub->name.Str();
    const wxString subPath = path.empty() ? name : path + wxString::FromUTF8(" \xe2\x80\xba ") + name;
    // The folded path gains a leading newline per region, so it can be appended straight after a
    // country's name. The regions Europe and France give "\neurope\nfrance".
    CollectEntries(*sub, subPath, out, foldedPath + "\n" + FoldForSearch(sub->name.Utf8()));
  }
  for (const auto& country : region.countries) {
    SearchEntry entry;
    entry.location = country.get();
    entry.regionPath = path;
    // Folded texts hold no newline themselves, since folding turns it into a space. The separators
    // therefore stop a word from matching across the end of one text and the start of the next.
    entry.folded = FoldForSearch(country->name.Utf8()) + foldedPath + "\n" + FoldForSearch(country->key.Utf8()) + "\n" +
                   FoldForSearch(country->flag.Utf8());
    out.push_back(std::move(entry));
  }
}

} // namespace

// The platform part decomposes, drops marks and folds case; the shared loop then maps the
// remaining letters and tidies white space. "Łódź" becomes "łodz" in the first step and "lodz" in
// the second.
std::string FoldForSearch(const std::string& utf8) {
#ifdef _WIN32
  const wxString folded(FoldWide(wxString::FromUTF8(utf8.c_str(), utf8.size()).ToStdWstring()));
#else
  const std::string glibFolded = FoldGlib(utf8);
  const wxString folded = wxString::FromUTF8(glibFolded.c_str(), glibFolded.size());
#endif
  wxString out;
  out.reserve(folded.length());
  bool space = false;
  for (wxUniChar ch : folded) {
    const wchar_t c = static_cast<wchar_t>(ch.GetValue());
    if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\u00a0') {
      // A space is only remembered here and written before the next visible character. Leading and
      // trailing white space thus vanish, and a run becomes one space.
      space = !out.empty();
      continue;
    }
    if (space)
      out += L' ';
    space = false;
    if (const wchar_t* base = BaseOf(c))
      out += base;
    else
      out += ch;
  }
  return std::string(out.utf8_str());
}

std::vector<std::string> SearchWords(const std::string& typedUtf8) {
  std::vector<std::string> words;
  const std::string folded = FoldForSearch(typedUtf8);
  size_t start = 0;
  while (start < folded.size()) {
    size_t end = folded.find(' ', start);
    if (end == std::string::npos)
      end = folded.size();
    if (end > start)
      words.push_back(folded.substr(start, end - start));
    // For "new york" the first word ends at 3 and the search resumes at 4; the second ends at 8,
    // the text's length, and 9 stops the loop.
    start = end + 1;
  }
  return words;
}

void LocationIndex::Build(const TalRegion& root) {
  m_entries.clear();
  // The root's own name is not part of any path, as both paths start empty.
  CollectEntries(root, wxString(), m_entries, std::string());
}

std::vector<size_t> LocationIndex::Filter(const std::string& typedUtf8) const {
  return FilterFolded(SearchWords(typedUtf8));
}

std::vector<size_t> LocationIndex::FilterFolded(const std::vector<std::string>& words) const {
  std::vector<size_t> found;
  found.reserve(m_entries.size());
  for (size_t i = 0; i < m_entries.size(); ++i) {
    // With no words this stays true, so an empty search lists every entry.
    bool all = true;
    for (const std::string& word : words) {
      // Words match anywhere and in any order: "fra par" finds Paris in France.
      if (m_entries[i].folded.find(word) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all)
      found.push_back(i);
  }
  return found;
}

std::vector<size_t> FinderRows(const LocationIndex& index, const std::string& typedUtf8,
                               const std::vector<wxString>& favorites) {
  std::vector<size_t> found = index.Filter(typedUtf8);
  // Without favourites the order is already right.
  if (favorites.empty())
    return found;
  std::vector<size_t> rows;
  rows.reserve(found.size());
  std::vector<size_t> others;
  others.reserve(found.size());
  // Splits the matches in one pass, keeping index order in both halves. Matches 0, 1, 2, 3 with
  // only 2 a favourite give 2, 0, 1, 3. A favourite that doesn't match the text is not added.
  for (size_t i : found) {
    const wxString key = index.Entries()[i].location->key.Str();
    (std::find(favorites.begin(), favorites.end(), key) != favorites.end() ? rows : others).push_back(i);
  }
  rows.insert(rows.end(), others.begin(), others.end());
  return rows;
}
