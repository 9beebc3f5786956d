#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <wx/string.h>

// Runs on the main thread once an engine process has ended, with its process
// id and the exit code the system reported (minus the signal number for a
// process killed by a signal).
using EngineEndHandler = std::function<void(long pid, int exitCode)>;

// Starting, stopping and reaping engine processes. Each start names who
// hears of its end: the user's connection, or a network-test task with a
// trial engine of its own.
class EngineProcessPort {
public:
  virtual ~EngineProcessPort() = default;
  // Starts the program of args[0] with args, without a console. The process
  // id, 0 when nothing started.
  virtual long Start(const std::vector<wxString>& args, EngineEndHandler onEnd) = 0;
  // Sends SIGTERM and lets go of the process; its end is still reported.
  virtual void Kill(long pid) = 0;
  // Lets go of the process; its end is still reported.
  virtual void Detach(long pid) = 0;
};

// The real engine processes, each watched by a GLib child watch on the main
// context (on Windows: a wait on the process handle whose end is posted to
// the main thread). Needs a running event loop for the ends to arrive, but
// for WaitForEnds.
class EngineProcesses : public EngineProcessPort {
public:
  EngineProcesses() = default;
  EngineProcesses(const EngineProcesses&) = delete;
  EngineProcesses& operator=(const EngineProcesses&) = delete;
  // Processes still running are let go of: their ends are no longer heard.
  ~EngineProcesses() override;

  long Start(const std::vector<wxString>& args, EngineEndHandler onEnd) override;
  void Kill(long pid) override;
  void Detach(long pid) override;
  // Engines started and not yet ended.
  size_t RunningCount() const { return m_running.size(); }
  // Main thread, once the event loop has ended (the program's exit): waits
  // up to milliseconds until no engine runs, reporting each end as it comes.
  void WaitForEnds(int milliseconds);

private:
  struct Child {
    EngineEndHandler onEnd;
    // Its program could not be run: its end is reported as -1.
    bool neverRan = false;
#ifdef _WIN32
    // The process handle and the system's wait on it.
    void* process = nullptr;
    void* wait = nullptr;
#endif
  };
  void OnEnded(long pid, int exitCode);
#ifdef _WIN32
  static void __stdcall OnProcessSignalled(void* data, unsigned char timedOut);
#else
  static void OnChildWatch(int pid, int waitStatus, void* data);
#endif

  std::map<long, Child> m_running;
  std::shared_ptr<EngineProcesses*> m_self = std::make_shared<EngineProcesses*>(this);
};
