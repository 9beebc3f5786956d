// What the network test makes of outside text: the engine's log (its last
// line), a location list reply quoted in a message and the verify page's
// body. Whatever arrives, the outcome is one of the task statuses and a
// quoted reply stays bounded.
#include <cstdint>
#include <string>

#include "FuzzFramework.h"
#include "nettest/NetworkTestChecks.h"
#include "nettest/RQItemizedProgressTask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const wxString log = wxString::FromUTF8(bytes.data(), bytes.size());
  for (long elapsed : {0L, 11L}) {
    const std::optional<TaskOutcome> stop = JudgeEngineStop(log, elapsed);
    if (stop)
      fuzz::Check(stop->status == TaskSucceeded || stop->status == TaskError, "a stop succeeds or fails");
    else
      fuzz::Check(elapsed <= 10, "after ten seconds the stop is decided");
  }

  FetchResult reply;
  reply.size = static_cast<long>(bytes.size());
  reply.body = bytes;
  const TaskOutcome list = JudgeListFetch(reply, false);
  fuzz::Check(list.status == TaskError, "a list that did not parse is an error");
  fuzz::Check(list.message.length() <= kMaxBodyInMessage + 200, "a quoted reply is bounded");

  const TaskOutcome verify = JudgeVerify(reply, "www.sorvane.example");
  fuzz::Check(verify.status == TaskSucceeded || verify.status == TaskWarning, "a page load only ever warns");
  fuzz::Check((verify.status == TaskSucceeded) == (!bytes.empty() && bytes[0] == '1'), "only a leading 1 passes");
  return 0;
}
