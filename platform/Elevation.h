#pragma once

#include <string>

// Programs run through the Windows shell, elevated where the system knows
// elevation (the user is asked by UAC): the service fix-up script at
// start-up. Linux has no such step: the service does the privileged work.
namespace platform {

struct ShellRunResult {
  // The shell started the program.
  bool started = false;
  // Its exit code when waited for and the shell gave its process; else 0.
  int exitCode = 0;
  // It had not ended when the wait's limit was reached (it goes on).
  bool timedOut = false;
};

// Runs program with parameters (none when empty) by the verb "runas" when
// elevate is set, "open" otherwise; hidden or shown normally; with
// waitMs > 0, until it ends or waitMs have passed (0: no wait). On
// Linux nothing is started.
ShellRunResult RunThroughShell(const std::string& program, const std::string& parameters, bool elevate, int waitMs,
                               bool hide);

} // namespace platform
