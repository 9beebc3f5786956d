#pragma once

#include <string>

namespace platform {

// True only on Windows: the start-up steps that repair Windows services and
// write the engine's Windows up script are skipped everywhere else, whatever
// version number the kernel reports.
constexpr bool IsWindowsFamily() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

} // namespace platform
