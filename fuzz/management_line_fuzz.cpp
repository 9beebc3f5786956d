// What openvpn's management interface sends the engine, one line at a time.
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "ManagementProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = engine::ManagementEvent::Kind;
  for (const std::string& line : fuzz::Split(fuzz::Bytes(data, size), '\n')) {
    const engine::ManagementEvent event = engine::ParseManagementLine(line);
    if (event.kind == Kind::State)
      fuzz::Check(!event.text.empty() && event.text.find(',') == std::string::npos, "a state is one name");
    if (event.kind != Kind::Counter)
      fuzz::Check(event.value == 0, "only counters carry a number");
  }
  return 0;
}
