// Times the search window's filter for a long location list, keystroke by
// keystroke as a user types, with the client's own code (the folded index,
// the favourites first), next to the floor measured in the same run: the
// list's build (the document parsed into the tree, then the index made),
// which the client does once per list. No display needed.
//
//   finder_bench --list FILE.xml [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <wx/ffile.h>
#include <wx/init.h>

#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "vpn/LocationSearch.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Print(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  printf("  %-40s median %8.3f ms  (min %.3f, max %.3f, %zu runs)\n", what, median, values.front(), values.back(), n);
}

} // namespace

int main(int argc, char** argv) {
  wxInitializer init;
  const char* listPath = nullptr;
  int runs = 50;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--list") && i + 1 < argc)
      listPath = argv[++i];
    else if (!strcmp(argv[i], "--runs") && i + 1 < argc)
      runs = std::max(1, atoi(argv[++i]));
  }
  if (!listPath) {
    fprintf(stderr, "usage: finder_bench --list FILE.xml [--runs N]\n");
    return 2;
  }
  wxFFile file(listPath, "rb");
  wxString text;
  if (!file.IsOpened() || !file.ReadAll(&text, wxConvUTF8)) {
    fprintf(stderr, "finder_bench: cannot read %s\n", listPath);
    return 1;
  }

  // The floor: what the client does once per list.
  std::vector<double> builds;
  TalLocationTree tree;
  LocationIndex index;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    int counter = TAL_CountryBase;
    tree.Replace(ParseLocationDocument(text, counter));
    index.Build(tree.Root());
    builds.push_back(MsSince(start));
  }
  printf("list     %zu locations\n", index.Entries().size());
  printf("floor (the list's build: parsed, then indexed)\n");
  Print("build", builds);

  // A user typing "São Paulo 3" (with its accent), a word that fits none, and
  // erasing back to nothing; some favourites set, as the window has them.
  const std::vector<wxString> favorites = {"1003", "1500", "1998"};
  const std::string typed = "S\xc3\xa3o Paulo 3";
  std::vector<std::string> steps;
  for (size_t i = 1; i <= typed.size(); ++i)
    if ((static_cast<unsigned char>(typed[i - 1]) & 0xc0) != 0x80 &&
        (i == typed.size() || (static_cast<unsigned char>(typed[i]) & 0xc0) != 0x80))
      steps.push_back(typed.substr(0, i));
  steps.push_back(typed + "x");
  for (size_t i = typed.size(); i-- > 0;)
    if ((static_cast<unsigned char>(typed[i]) & 0xc0) != 0x80)
      steps.push_back(typed.substr(0, i));

  std::vector<double> keystrokes;
  std::vector<double> empties;
  size_t lastCount = 0;
  for (int r = 0; r < runs; ++r) {
    for (const std::string& step : steps) {
      const auto start = Clock::now();
      const std::vector<size_t> rows = FinderRows(index, step, favorites);
      const double ms = MsSince(start);
      (step.empty() ? empties : keystrokes).push_back(ms);
      if (step == typed)
        lastCount = rows.size();
    }
  }
  printf("keystrokes (\"%s\" typed and erased, %zu steps; %zu rows for the whole text)\n", typed.c_str(), steps.size(),
         lastCount);
  Print("one keystroke", keystrokes);
  Print("the field emptied (every row)", empties);
  printf("budget   16 ms a keystroke\n");
  return 0;
}
