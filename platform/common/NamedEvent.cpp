/*
 * Checks that a name is 1 to 100 letters, digits, '_', '-' or '.', with no leading dot, which
 * rules out path separators.
 */
#include "platform/NamedEvent.h"

namespace platform {

bool NamedEvent::IsValidName(const std::string& name) {
  if (name.empty() || name.size() > 100 || name[0] == '.')
    return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

} // namespace platform
