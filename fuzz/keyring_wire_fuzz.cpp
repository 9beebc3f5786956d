// What the client and its keyring helper say to each other: the helper
// parses the client's request, the client the helper's reply. A request or
// reply that decodes must decode the same once written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KeyringWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);

  if (auto request = keyringwire::DecodeRequest(wire)) {
    auto again = keyringwire::DecodeRequest(keyringwire::EncodeRequest(*request));
    if (!again || again->operation != request->operation || again->application != request->application ||
        again->timeoutMs != request->timeoutMs)
      std::abort();
    // Only the operations that carry them keep the user and the secret.
    if (request->operation != keyringwire::Operation::Clear && again->user != request->user)
      std::abort();
    if (request->operation == keyringwire::Operation::Store && again->secret != request->secret)
      std::abort();
  }

  if (auto reply = keyringwire::DecodeReply(wire)) {
    auto again = keyringwire::DecodeReply(keyringwire::EncodeReply(*reply));
    if (!again || again->status != reply->status || again->secret != reply->secret || again->reason != reply->reason)
      std::abort();
  }
  return 0;
}
