// The kill switch's ruleset from what the tunnels and the caller give: device
// names, the server's address and port. Whatever they hold, the text is
// refused or carries exactly one rule line for each, and nothing of theirs
// can end a line, a string or a statement.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "firewall/KillSwitch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One item a line: "dev NAME" or "to ADDRESS PORT".
  vpnd::KillSwitchFilter filter;
  for (const std::string& line : fuzz::Split(fuzz::Bytes(data, size), '\n')) {
    if (line.rfind("dev ", 0) == 0) {
      filter.devices.push_back(line.substr(4));
    } else if (line.rfind("to ", 0) == 0) {
      std::string rest = line.substr(3);
      size_t blank = rest.rfind(' ');
      int port = blank == std::string::npos ? 0 : std::atoi(rest.c_str() + blank + 1);
      filter.servers.push_back({rest.substr(0, blank), port});
    }
  }
  std::string text, error;
  if (!vpnd::KillSwitchRuleset(filter, &text, &error)) {
    fuzz::Check(!error.empty() && text.empty(), "a refusal says why and writes nothing");
    return 0;
  }
  const size_t items = filter.devices.size() + filter.servers.size();
  // Three lines replace the table, four open and close it, four always allow.
  fuzz::Check(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) == 11 + items, "one line an item");
  fuzz::Check(static_cast<size_t>(std::count(text.begin(), text.end(), '"')) == 2 * (1 + filter.devices.size()),
              "a device name is one string");
  fuzz::Check(std::count(text.begin(), text.end(), ';') == 2, "no statement of an item's own");
  fuzz::Check(text.find("ct ") == std::string::npos, "no connection tracking");
  return 0;
}
