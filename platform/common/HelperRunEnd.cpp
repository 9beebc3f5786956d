/*
 * Turns the facts a runner gathered about one helper run into a single outcome and a text for the
 * log. The tests go in order of precedence: a stop from outside beats an oversized reply, then
 * come an unsent request, a time-out, a failed read and a bad exit status.
 */
#include "platform/common/HelperRunEnd.h"

namespace platform::detail {

void FinishHelperRun(HelperRun& run, const HelperRunEnd& end) {
  run.outcome = HelperRun::Outcome::Failed;
  if (end.read == HelperRead::Stopped) {
    const bool ended = end.stop == HelperStop::Ended;
    run.outcome = ended ? HelperRun::Outcome::Ended : HelperRun::Outcome::Cancelled;
    run.detail = ended ? "ended in flight: the program is closing" : "ended in flight: cancelled";
  } else if (end.read == HelperRead::TooLarge) {
    run.outcome = HelperRun::Outcome::TooLarge;
    run.detail = "the reply is larger than " + std::to_string(end.cap) + " bytes";
  } else if (!end.sent) {
    run.detail = "the request could not be given (" + end.status + ")";
  } else if (end.read == HelperRead::TimedOut) {
    run.detail = "no reply within " + std::to_string(end.timeoutMs) + " ms";
  } else if (end.read != HelperRead::Complete) {
    run.detail = "the reply can't be read";
  } else if (!end.exitedZero) {
    run.detail = "ended with " + end.status;
  } else {
    run.outcome = HelperRun::Outcome::Replied;
    // A reply alone skips the clearing below, so partial output never goes out with a failure.
    return;
  }
  run.output.clear();
}

} // namespace platform::detail
