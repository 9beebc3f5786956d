#include "platform/ChildStart.h"

#include <csignal>

namespace platform {

void ResetSignalsForExec() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  // SIGKILL, SIGSTOP and the C library's own signals refuse: harmless.
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace platform
