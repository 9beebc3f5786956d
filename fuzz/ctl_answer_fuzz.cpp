// What sorvanevpnctl reads from the client's socket: each line parsed as an
// answer, and shown to people as the command would show it.
#include <cstdint>
#include <string>

#include "CtlLogic.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Bytes(data, size);
  for (const std::string& line : fuzz::Split(text, '\n')) {
    ctl::Answer answer;
    if (!ctl::ParseAnswer(line, &answer))
      continue;
    fuzz::Check(!answer.type.empty(), "an answer has its type");
    if (answer.type == "status") {
      ctl::StatusLine(answer.status);
      std::string reason;
      ctl::JudgeWait({true, "101"}, answer.status, &reason);
    } else if (answer.type == "error") {
      ctl::ErrorText(answer);
    }
    ctl::LocationsText(line, false);
    ctl::LocationsText(line, true);
    ctl::SearchText(line, false);
    ctl::FavoritesText(line, false);
    ctl::FavoriteResultLine(line);
  }
  return 0;
}
