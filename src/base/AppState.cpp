/*
 * Keeps the process-wide flags in one instance built on first use.
 */
#include "base/AppState.h"

namespace kx {

AppState& AppState::Get() {
  static AppState state;
  return state;
}

void AppState::MarkFailed() {
  int expected = m_exitStatus.load();
  // A failed exchange reloads expected, so a -4 set meanwhile ends the loop.
  while (expected != kExitDebugSession && !m_exitStatus.compare_exchange_weak(expected, kExitFailed)) {
  }
}

void AppState::Reset() {
  m_exitStatus = kExitNormal;
  m_running = false;
  m_closing = false;
}

} // namespace kx
