/*
 * A one-second tick on the main thread queues the servers that are due, the worker measures them,
 * and CallAfter brings each result back to the main thread. The directory, the settings and the
 * location tree are thus touched on the main thread only. m_lock guards what both threads share,
 * the job queue and the stop flag.
 */
#include "app/RoundTripProber.h"

#include <cstdlib>
#include <ctime>

#include <wx/app.h>

#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "platform/RoundTrip.h"
#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "ui/KXAppContext.h"
#include "vpn/ConnectionControl.h"
#include "vpn/LocationDirectory.h"

namespace {

// A server that has not answered by then counts as not answering.
constexpr int kProbeTimeoutMs = 1500;

} // namespace

RoundTripProber::RoundTripProber(KXAppContext& app)
    : m_app(app), m_tick(&m_timerOwner), m_self(std::make_shared<RoundTripProber*>(this)) {
  m_timerOwner.Bind(wxEVT_TIMER, &RoundTripProber::OnTick, this);
}

RoundTripProber::~RoundTripProber() {
  Stop();
  *m_self = nullptr;
}

void RoundTripProber::Start() {
  // Assigning to a thread that is still joinable would end the program, so a second Start does
  // nothing.
  if (m_worker.joinable())
    return;
  m_stop = false;
  m_worker = std::thread(&RoundTripProber::Work, this);
  m_tick.Start(1000);
}

void RoundTripProber::Stop() {
  m_tick.Stop();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
    m_jobs.clear();
  }
  m_wake.notify_all();
  // Joined with the lock released: the worker needs m_lock to see m_stop.
  if (m_worker.joinable())
    m_worker.join();
}

void RoundTripProber::OnTick(wxTimerEvent& WXUNUSED(event)) {
  if (!m_app.IsRunning())
    return;
  const ConnectionState state = m_app.Connection().Status().State();
  if (!IsLoggedIn(state) || ReadSettingNo(m_app.Settings(), kx::key::MeasureRoundTrips, false))
    return;
  LocationDirectory& directory = m_app.Directory();
  const TalRegion& root = m_app.Locations().tree.Root();
  const std::vector<const TalCountry*> due =
      directory.Plan().Next(root, directory.RoundTrips(), time(nullptr), IsBusy(state));
  if (due.empty())
    return;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The strings are copied, so the worker holds no pointer into the location tree.
    for (const TalCountry* country : due)
      m_jobs.push_back({country->key.Utf8(), country->host.Utf8(), atoi(country->port.utf8_str())});
  }
  m_wake.notify_all();
}

void RoundTripProber::Work() {
  // A result still waiting in the event loop when the prober is gone finds this expired and is
  // dropped.
  std::weak_ptr<RoundTripProber*> self = m_self;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      // The condition is tested before sleeping, so a notify sent during a measurement is not
      // lost.
      m_wake.wait(hold, [this] { return m_stop || !m_jobs.empty(); });
      if (m_stop)
        return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    const platform::RoundTripResult result = platform::MeasureRoundTrip(job.host, job.port, kProbeTimeoutMs);
    const time_t at = time(nullptr);
    wxTheApp->CallAfter([self, key = job.key, result, at] {
      auto prober = self.lock();
      if (!prober || !*prober)
        return;
      LocationDirectory& directory = (*prober)->m_app.Directory();
      const wxString wideKey = wxString::FromUTF8(key.c_str());
      directory.RoundTrips().Record(wideKey, result.ms, at);
      directory.Plan().Done(wideKey);
    });
  }
}
