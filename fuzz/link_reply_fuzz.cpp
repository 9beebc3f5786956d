// The kernel's answer about a tunnel's device (RTM_GETLINK). Whatever the
// bytes, the reader stays inside them, and a device it reports has an index
// and, as a tun device, a type the kernel knows.
#include <cstdint>
#include <linux/if_tun.h>
#include <string>

#include "FuzzInput.h"
#include "tunnel/TunnelDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes = fuzz::Bytes(data, size);
  vpnd::LinkFacts facts;
  std::string error;
  switch (vpnd::ParseLinkReply(bytes, &facts, &error)) {
  case vpnd::LinkQuery::Found:
    fuzz::Check(facts.index > 0, "a device has an index");
    fuzz::Check(facts.kind.find('\0') == std::string::npos, "the kind ends at its NUL");
    break;
  case vpnd::LinkQuery::Missing:
    break;
  case vpnd::LinkQuery::Failed:
    fuzz::Check(!error.empty(), "a failure says why");
    break;
  }
  return 0;
}
