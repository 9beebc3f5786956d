#pragma once

#include <atomic>

// Process-wide status shared by the application object and the logic that
// needs no display. The application object is the only writer of the running
// flag; the exit status is written from the crash and message paths too.
namespace kx {

enum ExitStatusValue : int {
  kExitNormal = 0,
  kExitDebugSession = -4,
  kExitFailed = -5,
  kExitErrorShown = -7,
};

class AppState {
public:
  static AppState& Get();

  int ExitStatus() const { return m_exitStatus.load(); }
  void SetExitStatus(int status) { m_exitStatus.store(status); }
  // -5 unless a debug session already set -4.
  void MarkFailed();

  bool IsRunning() const { return m_running.load(); }
  void SetRunning(bool running) { m_running.store(running); }

  // The program's end is under way while it still runs (its windows wait
  // to close): no engine is started again, and an engine's end is not
  // retried. Set once, never cleared but by Reset.
  bool IsClosing() const { return m_closing.load(); }
  void SetClosing() { m_closing.store(true); }

  // Test support: back to the state at construction.
  void Reset();

private:
  std::atomic<int> m_exitStatus{kExitNormal};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_closing{false};
};

} // namespace kx
