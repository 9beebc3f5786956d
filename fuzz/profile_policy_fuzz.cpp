#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/ProfilePolicy.h"

// What the policy writes for openvpn must pass the policy again unchanged:
// otherwise openvpn reads something other than what was checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vpnd::PolicyResult first = vpnd::CheckProfile(text);
  if (!first.accepted)
    return 0;
  vpnd::PolicyResult second = vpnd::CheckProfile(first.text);
  if (!second.accepted || second.text != first.text)
    std::abort();
  return 0;
}
