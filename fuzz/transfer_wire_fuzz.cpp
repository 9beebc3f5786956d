// What the client and its transfer helper say to each other: the helper
// parses the client's request, the client the helper's reply (which the
// network shaped). Records that parse must write back byte for byte; a
// request or reply that decodes must decode the same once written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TransferWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);

  if (auto records = transfer::ParseRecords(wire)) {
    std::string again;
    for (const transfer::WireRecord& record : *records) {
      if (!transfer::AppendRecord(again, record.key, record.value))
        std::abort();
    }
    if (again != wire)
      std::abort();
  }

  if (auto request = transfer::DecodeRequest(wire)) {
    auto again = transfer::DecodeRequest(transfer::EncodeRequest(*request));
    if (!again || !(*again == *request))
      std::abort();
  }

  if (auto reply = transfer::DecodeReply(wire)) {
    auto again = transfer::DecodeReply(transfer::EncodeReply(*reply));
    if (!again || !(*again == *reply))
      std::abort();
  }
  return 0;
}
