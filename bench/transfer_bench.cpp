// Times FetchUrl of a small page of the reference service, one transfer
// after the other, as the client makes them (with the client's own transfer
// code), next to the curl command line fetching the same page. Needs the
// service's addresses in SORVANEVPN_TEST_URL / SORVANEVPN_CA_FILE
// (bench/transfer-bench starts the service and sets them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <wx/init.h>

#include "base/KXLog.h"
#include "service/KXHttpTransfer.h"
#include "service/ServiceUrls.h"

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv) {
  wxInitializer init;
  Logger::Get().SetShuttingDown(true);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  const wxString url = TestBaseUrl() + "/testconnection/text/";
  const std::string ca(ExtraCaFile().utf8_str());

  std::vector<double> fetch, command;
  size_t size = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    const FetchResult reply = FetchUrl(url, ProxySettings());
    fetch.push_back(Seconds(start));
    if (reply.Failed()) {
      fprintf(stderr, "FetchUrl failed: %s\n", static_cast<const char*>(reply.error.utf8_str()));
      return 1;
    }
    size = reply.body.size();

    start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-f", "--compressed", "--cacert", ca.c_str(), "-o", "/dev/null",
             static_cast<const char*>(url.utf8_str()), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    command.push_back(Seconds(start));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "curl failed with status %d\n", status);
      return 1;
    }
  }
  const double f = Median(fetch), k = Median(command);
  printf("runs                         %d (a page of %zu bytes)\n", runs, size);
  printf("FetchUrl                     %.2f ms median (first %.2f ms)\n", f * 1000, fetch.front() * 1000);
  printf("curl, the same page          %.2f ms median\n", k * 1000);
  printf("ratio FetchUrl / curl        %.2f\n", f / k);
  return 0;
}
