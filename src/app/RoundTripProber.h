#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <wx/event.h>
#include <wx/timer.h>

class KXAppContext;

// Measures the round trips of the locations' servers as the directory's plan
// says (at most its number a second, none while connected unless asked):
// the timer hands the plan's picks to one worker thread, which measures
// them one after another and hands each result back to the main thread.
class RoundTripProber {
public:
  explicit RoundTripProber(KXAppContext& app);
  ~RoundTripProber();
  RoundTripProber(const RoundTripProber&) = delete;
  RoundTripProber& operator=(const RoundTripProber&) = delete;

  void Start();
  // Ends the worker; a measurement in flight ends within its time limit.
  void Stop();

private:
  struct Job {
    std::string key, host;
    int port = 0;
  };
  void OnTick(wxTimerEvent& event);
  void Work();

  KXAppContext& m_app;
  wxEvtHandler m_timerOwner;
  wxTimer m_tick;
  std::shared_ptr<RoundTripProber*> m_self;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  bool m_stop = false;
  std::thread m_worker;
};
