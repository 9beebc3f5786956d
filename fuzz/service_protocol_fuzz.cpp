#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ServiceProtocol.h"

// The first byte chooses how the rest is split into reads; a request that is
// read whole must read the same when written again, and every reply line
// must parse without harm.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t chunk = data[0] % 16 + 1;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  engine::RequestReader reader;
  for (std::size_t at = 0; at < wire.size(); at += chunk)
    reader.Feed(wire.substr(at, chunk));
  if (reader.GetStatus() == engine::RequestReader::Status::Complete) {
    std::string again = engine::FormatRequest(reader.Request());
    engine::RequestReader second;
    second.Feed(again);
    if (second.GetStatus() != engine::RequestReader::Status::Complete ||
        engine::FormatRequest(second.Request()) != again)
      std::abort();
  }

  std::size_t start = 0;
  while (start <= wire.size()) {
    std::size_t nl = wire.find('\n', start);
    std::string_view line = wire.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    engine::ServiceReply reply = engine::ParseReplyLine(line);
    if (reply.text.find('\n') != std::string::npos)
      std::abort();
    if (nl == std::string_view::npos)
      break;
    start = nl + 1;
  }
  return 0;
}
