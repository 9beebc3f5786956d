// What the resolver file's helper reads from its caller: taken whole or not
// at all, and what it takes formats back to the same request.
#include <cstdint>
#include <string>

#include "dns/ResolverHelper.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = fuzz::Bytes(data, size);
  vpnd::ResolverRequest request;
  bool complete = false;
  std::string error;
  if (vpnd::ParseResolverRequest(bytes, &request, &complete, &error) && complete) {
    fuzz::Check(vpnd::FormatResolverRequest(request) == bytes, "an accepted request is exactly its format");
    fuzz::Check(request.content.size() <= (1u << 20), "the content is bounded");
  }
  return 0;
}
