#pragma once

#include <cstdio>
#include <cstdlib>

#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/mstream.h>

#include "FuzzInput.h"
#include "base/KXLog.h"

namespace fuzz {

// Once per process: the framework, and a log that keeps nothing (lines
// logged before a log file opens would otherwise pile up in memory).
inline void InitializeOnce() {
  static const bool done = [] {
    if (!wxInitialize()) {
      std::fprintf(stderr, "fuzz: the framework did not initialize\n");
      std::abort();
    }
    Logger::Get().SetShuttingDown(true);
    return true;
  }();
  (void)done;
}

// Settings that live in memory only: nothing is read from or written to disk.
class MemorySettings {
public:
  MemorySettings() : m_empty("", 0), m_config(m_empty) {}
  wxConfigBase& Get() { return m_config; }

private:
  wxMemoryInputStream m_empty;
  wxFileConfig m_config;
};

} // namespace fuzz
