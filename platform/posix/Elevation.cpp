/*
 * Ignores its arguments and returns a default ShellRunResult without running anything.
 */
#include "platform/Elevation.h"

namespace platform {

ShellRunResult RunThroughShell(const std::string&, const std::string&, bool, bool, bool) {
  return ShellRunResult();
}

} // namespace platform
