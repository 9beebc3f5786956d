// Parses and installs a location list of 999 countries (the most the tray
// can offer) and prints the median time of one ParseProxiesList call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/mstream.h>

#include "service/KXLocationList.h"

namespace {

// Builds a synthetic location list as XML text, then times how long the client's parser takes to
// turn it into an installed location tree. BuildList makes the text once, and main converts it to
// a wxString before any clock starts, so only ParseProxiesList falls inside the timed span. Every
// run gets its own empty LocationState, while the in-memory settings are shared by all runs. A run
// that fails or yields the wrong number of regions ends the program before its time is counted.
std::string BuildList(int countries, int regions) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kestrum key=\"root\" name=\"All\">\n";
  // Rounded up, so that the regions hold all countries: 999 in 6 gives 1004 / 6 = 167, five
  // regions of 167 and a last one of 164. Small counts can give fewer regions than asked (10 in 6
  // makes 5), which main's region check would reject.
  const int perRegion = (countries + regions - 1) / regions;
  for (int i = 0; i < countries; ++i) {
    const std::string n = std::to_string(i);
    if (i % perRegion == 0) {
      // The first country has no region before it to close; the last region is closed after the
      // loop.
      if (i)
        xml += "  </region>\n";
      xml += "  <region key=\"r" + std::to_string(i / perRegion) + "\" name=\"Region " + std::to_string(i / perRegion) +
             "\">\n";
    }
    xml += "    <proxy key=\"k" + n + "\" flag=\"US\" location=\"City " + n + "\" host=\"s" + n +
           ".vpn.example\" port=\"1194\" available=\"1\" region_key=\"" + std::to_string(i % 7) +
           "\" alternate_proxies=\"a" + n + ":443,b" + n + ":443\"/>\n";
  }
  xml += "  </region>\n</kestrum>\n";
  return xml;
}

} // namespace

int main() {
  wxInitializer initializer;
  if (!initializer.IsOk())
    return 2;
  // Settings in memory: the install writes "LocationCount".
  wxMemoryInputStream noSettings("", 0);
  wxFileConfig settings(noSettings);

  const int kCountries = 999, kRegions = 6, kRuns = 20;
  const wxString text = wxString::FromUTF8(BuildList(kCountries, kRegions).c_str());
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    LocationState state;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ParseProxiesList(state, settings, wxString(), text, false, true);
    const auto end = std::chrono::steady_clock::now();
    if (!ok || state.tree.Root().subRegions.size() != static_cast<size_t>(kRegions)) {
      fprintf(stderr, "the list was not installed\n");
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  // With 20 sorted runs the median is the mean of times[9] and times[10]; this formula needs kRuns
  // to be even.
  printf("location_parse_bench: %d countries in %d regions, %zu bytes, %d runs: median %.3f ms (min %.3f, max %.3f)\n",
         kCountries, kRegions, text.utf8_str().length(), kRuns, (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2,
         times.front(), times.back());
  return 0;
}
