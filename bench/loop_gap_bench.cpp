// The event loop's longest gap while the client's sign-in waits for a stalled
// server: a 10 ms timer runs in an event loop on the main thread and its
// largest late tick is taken
//   idle     the loop alone (the floor);
//   waiting  the sign-in (DoDefaultLogin, as the client runs it) waits for a
//            location list that stalls after its headers, with the helper
//            waits keeping the loop turning, as in the client;
//   blocking the same sign-in with the helper waited for in place, as the
//            main thread did before (for comparison).
// Needs the service's addresses in SORVANEVPN_API_URL / SORVANEVPN_CA_FILE,
// the stall set up in its faults.json and a short stall limit in
// SORVANEVPN_TRANSFER_LIMITS (bench/stall-bench does all that).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/timer.h>

#include "base/AppState.h"
#include "base/LoopWait.h"
#include "base/PasswordStore.h"
#include "platform/HelperProgram.h"
#include "service/KXLocationList.h"
#include "service/KXLogin.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchHost : public LoginHost {
public:
  BenchHost(const wxString& folder, wxConfigBase& settings) : m_folder(folder), m_settings(settings) {}
  bool IsRunning() const override { return true; }
  int ShowMessage(const wxString&, bool, const wxString&, long) override { return wxOK; }
  void DisableWindows(bool) override {}
  void SetIdleState(bool) override {}
  wxString& InMemoryPassword() override { return m_password; }
  LocationState& Locations() override { return m_locations; }
  wxString UserFolder() const override { return m_folder; }
  wxConfigBase& Settings() override { return m_settings; }
  PasswordStore& Passwords() override { return m_passwords; }

private:
  wxString m_folder;
  wxConfigBase& m_settings;
  PasswordStore m_passwords{m_settings, nullptr};
  wxString m_password;
  LocationState m_locations;
};

// A 10 ms timer's largest lateness, in milliseconds, while body runs in the
// loop (or, without body, for idleMs).
double LargestLateTick(const std::function<void()>& body, int idleMs) {
  wxEventLoop loop;
  wxTimer timer;
  Clock::time_point last = Clock::now();
  double worst = 0;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    const Clock::time_point now = Clock::now();
    worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count() - 10.0);
    last = now;
  });
  wxTheApp->CallAfter([&] {
    last = Clock::now();
    timer.Start(10);
    if (body) {
      body();
      loop.ScheduleExit();
    }
  });
  wxTimer end;
  end.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.ScheduleExit(); });
  if (!body)
    end.StartOnce(idleMs);
  loop.Run();
  timer.Stop();
  return worst;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  wxInitializer init;
  wxLog::EnableLogging(false);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  char pattern[] = "/tmp/sorvane-loop-gap-bench-XXXXXX";
  const wxString folder = wxString(mkdtemp(pattern)) + "/";
  wxFileConfig settings(wxString(), wxString(), folder + "bench.ini", wxString(), wxCONFIG_USE_LOCAL_FILE);
  settings.Write("UserName", "demo@sorvane.example");
  settings.Write("UserPassword", "demo-password");
  kx::AppState::Get().SetRunning(true);
  BenchHost host(folder, settings);

  std::vector<double> idle, waiting, blocking;
  double signInSeconds = 0;
  for (int i = 0; i < runs; ++i) {
    WaitForHelpersKeepingLoop();
    const Clock::time_point start = Clock::now();
    int code = LoginOk;
    waiting.push_back(LargestLateTick([&] { code = DoDefaultLogin(host, false, true, true); }, 0));
    signInSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != LoginNoReply) {
      fprintf(stderr, "the sign-in did not meet the stall (code %d)\n", code);
      return 1;
    }
    idle.push_back(LargestLateTick(nullptr, static_cast<int>(signInSeconds * 1000)));
    platform::SetHelperWaiter(nullptr);
    blocking.push_back(LargestLateTick([&] { DoDefaultLogin(host, false, true, true); }, 0));
  }
  const std::string cleanup = "rm -rf '" + std::string(folder.utf8_str()) + "'";
  if (system(cleanup.c_str()) != 0)
    return 1;
  printf("runs                                      %d (a sign-in of %.1f s against a stalled list each)\n", runs,
         signInSeconds);
  printf("largest late 10 ms tick, idle loop (floor) %.1f ms median\n", Median(idle));
  printf("largest late 10 ms tick, stalled sign-in   %.1f ms median\n", Median(waiting));
  printf("ratio stalled / idle                       %.2f\n", Median(waiting) / std::max(Median(idle), 0.1));
  printf("for comparison, waiting in place           %.1f ms median\n", Median(blocking));
  return 0;
}
