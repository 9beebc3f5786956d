#include "platform/Elevation.h"

namespace platform {

ShellRunResult RunThroughShell(const std::string&, const std::string&, bool, int, bool) {
  return ShellRunResult();
}

} // namespace platform
