// Times the search window itself for a long location list: each keystroke
// of a typed text, from the field's new text to the list drawn again (the
// filter, the list's rows, the paint), with the client's own window code,
// next to the floor measured in the same run: the list's build (the document
// parsed into the tree, then indexed). Needs a display (bench/finder-bench
// starts one).
//
//   finder_window_bench --list FILE.xml [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/ffile.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/image.h>

#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "ui/LocationFinderDlg.h"
#include "vpn/LocationDirectory.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Print(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  const double p95 = values[std::min(n - 1, n * 95 / 100)];
  printf("  %-40s median %8.3f ms  (min %.3f, 95%% %.3f, max %.3f, %zu runs)\n", what, median, values.front(), p95,
         values.back(), n);
}

// "São Paulo 3" typed a character at a time, then erased.
std::vector<wxString> Steps() {
  const wxString typed = wxString::FromUTF8("S\xc3\xa3o Paulo 3");
  std::vector<wxString> steps;
  for (size_t i = 1; i <= typed.length(); ++i)
    steps.push_back(typed.Left(i));
  for (size_t i = typed.length(); i-- > 0;)
    steps.push_back(typed.Left(i));
  return steps;
}

class BenchApp : public wxApp {
public:
  bool OnInit() override {
    wxInitAllImageHandlers();
    const char* listPath = nullptr;
    int runs = 10;
    for (int i = 1; i < argc; ++i) {
      const wxString arg = argv[i];
      if (arg == "--list" && i + 1 < argc)
        m_list = argv[++i];
      else if (arg == "--runs" && i + 1 < argc)
        runs = std::max(1, wxAtoi(argv[++i]));
    }
    (void)listPath;
    if (m_list.empty()) {
      fprintf(stderr, "usage: finder_window_bench --list FILE.xml [--runs N]\n");
      m_status = 2;
      return false;
    }
    wxFFile file(m_list, "rb");
    wxString text;
    if (!file.IsOpened() || !file.ReadAll(&text, wxConvUTF8)) {
      fprintf(stderr, "finder_window_bench: cannot read the list\n");
      m_status = 1;
      return false;
    }
    TalLocationTree tree;
    LocationDirectory directory;
    std::vector<double> builds;
    for (int r = 0; r < runs; ++r) {
      const auto start = Clock::now();
      int counter = TAL_CountryBase;
      tree.Replace(ParseLocationDocument(text, counter));
      directory.IndexOf(tree.Root());
      builds.push_back(MsSince(start));
    }
    const wxString settingsPath = wxFileName::CreateTempFileName("finder-bench");
    {
      wxFileConfig settings(wxEmptyString, wxEmptyString, settingsPath, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
      settings.Write("FavoriteLocations", "1003|1500|1998");
      LocationFinderDlg dialog(tree, settings, directory, nullptr);
      dialog.Show();
      for (int i = 0; i < 50; ++i)
        Yield(true);
      printf("list     %zu locations\n", directory.IndexOf(tree.Root()).Entries().size());
      printf("floor (the list's build: parsed, then indexed)\n");
      Print("build", builds);
      std::vector<double> painted, idle;
      const std::vector<wxString> steps = Steps();
      for (int r = 0; r < runs; ++r) {
        for (const wxString& step : steps) {
          const auto start = Clock::now();
          dialog.TypeText(step);
          dialog.Update();
          painted.push_back(MsSince(start));
          Yield(true);
          idle.push_back(MsSince(start));
        }
      }
      printf("keystrokes in the window (%zu steps, typed and erased)\n", steps.size());
      Print("filtered and drawn", painted);
      Print("... and the loop idle again", idle);
      printf("budget   16 ms a keystroke\n");
      dialog.Hide();
    }
    wxRemoveFile(settingsPath);
    return false;
  }
  int OnRun() override { return m_status; }
  int OnExit() override { return m_status; }

private:
  wxString m_list;
  int m_status = 0;
};

} // namespace

wxIMPLEMENT_APP_NO_MAIN(BenchApp);

int main(int argc, char** argv) {
  const int result = wxEntry(argc, argv);
  return result;
}
