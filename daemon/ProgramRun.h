#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vpnd {

struct ProgramRun {
  bool ran = false;      // started, and did not fail to start (exit 127)
  bool timedOut = false; // killed when its time was up
  bool cancelled = false; // killed on the cancel descriptor
  int status = -1;       // exit status; -1 when ended by a signal
  std::string output;    // standard output and error, up to the limit given

  bool Succeeded() const { return ran && !timedOut && status == 0; }
};

// Runs a helper program of the service (args[0] an absolute path) with an
// argument vector, a fixed environment (PATH, LANG and what environment
// adds) and input on its standard input; killed when it takes longer than
// limit, or as soon as cancelFd becomes readable.
ProgramRun RunProgram(const std::vector<std::string>& args, std::string_view input, std::chrono::milliseconds limit,
                      std::size_t maxOutput = 16384, const std::vector<std::string>& environment = {},
                      int cancelFd = -1);

} // namespace vpnd
