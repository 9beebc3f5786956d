#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <wx/config.h>
#include <wx/string.h>

// What one reading of the engine's status file says.
struct EngineStatusReading {
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  // The text after the first comma of every "STATE" line, in file order.
  std::vector<wxString> states;
  // The same of every "WARNING" line: what the tunnel service wants the user
  // to know ("dns-not-set").
  std::vector<wxString> warnings;
};

// Reads "TUN/TAP read", "TUN/TAP write", "STATE" and "WARNING" lines; other lines are
// ignored. A number counts by its leading digits (none: 0).
EngineStatusReading ParseEngineStatus(const wxString& text);

// The status file's text: UTF-8, else Latin-1. Empty optional when the file
// can't be read.
std::optional<wxString> ReadEngineStatusFile(const wxString& path);

// The progress text of an engine state that means "still connecting"
// ("10%" .. "90%"); nothing for any other state.
std::optional<wxString> ProgressTextForState(const wxString& state);

// The traffic alert's settings as the monitor reads them every ten polls.
struct TrafficAlertSettings {
  int64_t thresholdBytes = 0;
  wxString action;
};
TrafficAlertSettings ReadTrafficAlertSettings(const wxConfigBase& settings);

enum class TrafficAlertStep {
  None,       // below the next threshold
  Disconnect, // the user asked to be disconnected
  LogOnly,    // the user asked for nothing
  Skipped,    // an alert is already showing
  Ask,        // ask the user
};
// Whether total traffic passed the next alert level; when it did,
// lastAlertLevel moves to total.
TrafficAlertStep DecideTrafficAlert(uint64_t total, uint64_t& lastAlertLevel, const TrafficAlertSettings& alert,
                                    bool alertShowing);
