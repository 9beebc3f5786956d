/*
 * Turns one helper run of the engine into a HeldBlock: only a run that replied is parsed, and its
 * first line must match a known word exactly.
 */
#include "vpn/HeldBlock.h"

#include <vector>

#include "platform/HelperProgram.h"

HeldBlock ParseHeldBlockAnswer(const std::string& output) {
  // Without a newline, find gives npos and substr keeps the whole text, so a one-line answer needs
  // no line end.
  const std::string line = output.substr(0, output.find('\n'));
  if (line == "blocking")
    return HeldBlock::Blocking;
  if (line == "open")
    return HeldBlock::Open;
  if (line == "always-on")
    return HeldBlock::AlwaysOn;
  return HeldBlock::Unknown;
}

HeldBlock AskHeldBlock(const wxString& enginePath, bool lift) {
  std::string request;
  // The service answers at once; polkit may take a moment to say yes.
  constexpr int kTimeoutMs = 20000;
  const platform::HelperRun run = platform::RunHelperProgram(
      std::string(enginePath.utf8_str()), {"--kill-switch", lift ? "lift" : "status"}, request, 4096, kTimeoutMs);
  if (run.outcome != platform::HelperRun::Outcome::Replied)
    return HeldBlock::Unknown;
  return ParseHeldBlockAnswer(run.output);
}
