/*
 * Accepts an address only when the text before its first colon is http or https, in any case, and
 * "://" and something more follow.
 */
#include "platform/Browser.h"

namespace platform {

bool IsWebAddress(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon, 3, "://") != 0 || url.size() == colon + 3)
    return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "http" || scheme == "https";
}

} // namespace platform
