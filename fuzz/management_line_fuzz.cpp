// What openvpn's management interface sends the engine, one line at a time.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "management/ManagementProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = management::ManagementEvent::Kind;
  for (const std::string& line : fuzz::Split(fuzz::Bytes(data, size), '\n')) {
    const management::ManagementEvent event = management::ParseManagementLine(line);
    if (event.kind == Kind::State)
      fuzz::Check(!event.text.empty() && event.text.find(',') == std::string::npos, "a state is one name");
    if (event.kind == Kind::Counter) {
      // The whole number after the comma, nothing else and nothing less.
      std::string digits = line.substr(line.find(',') + 1);
      while (!digits.empty() && digits.back() == '\r')
        digits.pop_back();
      digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
      fuzz::Check(std::to_string(event.value) == digits, "a counter is the number the line gives");
    }
  }
  return 0;
}
