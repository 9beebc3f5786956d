// Times a full sign-in (location list, its installation, the configuration
// archive and its unpacking) against the reference service, and the same two
// requests made by the curl command line, in one run. Needs the service's
// addresses in SORVANEVPN_API_URL / SORVANEVPN_CA_FILE (bench/login-bench
// starts the service and sets them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>

#include "base/AppState.h"
#include "base/KXLog.h"
#include "misc/KXMiscFunctions.h"
#include "service/KXConfigArchive.h"
#include "service/KXLocationList.h"
#include "service/KXLogin.h"
#include "service/ServiceUrls.h"

namespace {

// Measures the client's sign-in as a user without windows would meet it, and sets it against one
// curl process fetching the same two addresses. BenchHost gives DoDefaultLogin its folder,
// settings, password store and location state, and answers every message at once. Each run of main
// starts from a new temporary folder, times the sign-in, then builds the two addresses and times
// curl from fork to exit. The folder is removed at the end of the run, and the medians of both
// series are compared.
class BenchHost : public LoginHost {
public:
  BenchHost(const wxString& folder, wxConfigBase& settings) : m_folder(folder), m_settings(settings) {}
  bool IsRunning() const override { return true; }
  // Returning wxOK at once keeps a message from holding up the timed sign-in; a shown text goes to
  // stderr, apart from the figures on stdout.
  int ShowMessage(const wxString& text, bool show, const wxString&, long) override {
    if (show)
      fprintf(stderr, "message: %s\n", static_cast<const char*>(text.utf8_str()));
    return wxOK;
  }
  void DisableWindows(bool) override {}
  void SetIdleState(bool) override {}
  wxString& InMemoryPassword() override { return m_password; }
  LocationState& Locations() override { return m_locations; }
  wxString UserFolder() const override { return m_folder; }
  wxConfigBase& Settings() override { return m_settings; }
  PasswordStore& Passwords() override { return m_passwords; }

private:
  wxString m_folder;
  // Held by reference, so the settings must outlive the host. It must also stay declared above
  // m_passwords, whose initializer uses it.
  wxConfigBase& m_settings;
  PasswordStore m_passwords{m_settings, nullptr};
  wxString m_password;
  LocationState m_locations;
};

// Takes a copy, so the caller's order survives the sort. The list must not be empty; an even count
// gives the upper middle value, such as the third of four.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

wxString FreshFolder() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal. The slash added below lets callers append file names directly.
  char pattern[] = "/tmp/sorvane-login-bench-XXXXXX";
  return wxString(mkdtemp(pattern)) + "/";
}

} // namespace

int main(int argc, char** argv) {
  wxInitializer init;
  curl_global_init(CURL_GLOBAL_ALL);
  wxLog::EnableLogging(false);
  // A argument that is not a number reads as 0 and is raised to 1, so the medians have at least
  // one value.
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  const wxString user = "demo@sorvane.example", password = "demo-password";

  std::vector<double> client, command;
  for (int i = 0; i < runs; ++i) {
    const wxString folder = FreshFolder();
    wxFileConfig settings(wxString(), wxString(), folder + "bench.ini", wxString(), wxCONFIG_USE_LOCAL_FILE);
    settings.Write("UserName", user);
    settings.Write("UserPassword", password);
    kx::AppState::Get().SetRunning(true);
    BenchHost host(folder, settings);
    auto start = std::chrono::steady_clock::now();
    const int code = DoDefaultLogin(host, false, true, true);
    client.push_back(Seconds(start));
    if (code != LoginOk) {
      fprintf(stderr, "sign-in failed with %d\n", code);
      return 1;
    }

    // The same two requests: a fresh folder has no archive, so both fetch
    // the whole archive.
    const wxString listUrl =
        ApiBaseUrl() + BuildLocationListUrl(settings, user, password, SystemIdentityInputs(folder));
    const wxString configUrl = ApiBaseUrl() + kx::config::BuildConfigPath(user, password, MD5OfFile(folder + "none"),
                                                                          kx::config::OsQueryValue());
    // An owned copy, so that the pointer handed to execlp stays valid in the child.
    const std::string ca = std::string(ExtraCaFile().utf8_str());
    // Restarted only after the addresses are built, so curl's time covers fork, program start,
    // both transfers and exit, but not that preparation.
    start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      // Each -o pairs with one address, in order. With -f an HTTP error gives a non-zero exit
      // status, so an error page cannot pass as a timed download.
      execlp("curl", "curl", "-s", "-f", "--compressed", "--cacert", ca.c_str(), "-o", "/dev/null",
             static_cast<const char*>(listUrl.utf8_str()), "-o", "/dev/null",
             static_cast<const char*>(configUrl.utf8_str()), static_cast<char*>(nullptr));
      // Reached only if curl could not be started. _exit leaves without flushing stdio buffers
      // copied from the parent, and the parent sees 127 as a failure.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    command.push_back(Seconds(start));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "curl failed with status %d\n", status);
      return 1;
    }
    std::string cleanup = "rm -rf '" + std::string(folder.utf8_str()) + "'";
    if (system(cleanup.c_str()) != 0)
      return 1;
  }
  const double c = Median(client), k = Median(command);
  printf("runs                         %d\n", runs);
  printf("sign-in (list + archive)     %.1f ms median\n", c * 1000);
  printf("curl, the same two requests  %.1f ms median\n", k * 1000);
  // Both medians are in seconds, so the units cancel: 0.120 against 0.080 prints 1.50, and above 1
  // the sign-in is the slower.
  printf("ratio sign-in / curl         %.2f\n", c / k);
  return 0;
}
