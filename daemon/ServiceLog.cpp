/*
 * Prefixes each message and writes it to standard error under one lock, so concurrent calls do not
 * mix.
 */
#include "ServiceLog.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vpnd {

void ServiceLog(std::string_view text) {
  static std::mutex mutex;
  std::string line = "sorvanevpnd: " + std::string(text) + "\n";
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace vpnd
