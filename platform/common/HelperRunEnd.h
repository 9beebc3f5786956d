#pragma once

#include <cstddef>
#include <string>

#include "platform/HelperProgram.h"

// How a helper run ended, as each system's runner sees it, and what the
// caller is told of it: one wording for every system. Internal to the
// platform layer.
namespace platform::detail {

// What stopped the run from outside: EndHelperRuns, or the thread's cancel.
enum class HelperStop { None, Ended, Cancelled };
// How the reading of the reply ended.
enum class HelperRead { Complete, TooLarge, TimedOut, Failed, Stopped };

struct HelperRunEnd {
  HelperStop stop = HelperStop::None;
  HelperRead read = HelperRead::Failed;
  // The whole request was taken in time.
  bool sent = false;
  // It ended with status 0.
  bool exitedZero = false;
  // Its end as the log says it: "exit status 3", "signal 9".
  std::string status;
  std::size_t cap = 0;
  int timeoutMs = 0;
};

// Sets run's outcome and detail from end; a run that did not reply has its
// output cleared.
void FinishHelperRun(HelperRun& run, const HelperRunEnd& end);

} // namespace platform::detail
