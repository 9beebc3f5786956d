/*
 * Turns the engine's status file into values for the connection logic: the file is read whole,
 * decoded, then split into lines sorted by their first words. State names map to a progress text
 * through a fixed table. The traffic alert is decided apart from that, by comparing a total with a
 * level that the caller keeps between calls.
 */
#include "vpn/StatusMonitor.h"

#include <wx/ffile.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include "base/KXSettings.h"

namespace {

// Stops at the first character that is not a digit: "1234 bytes" gives 1234, " 12" gives 0.
uint64_t LeadingNumber(const wxString& text) {
  uint64_t value = 0;
  for (wxUniChar c : text) {
    if (c < '0' || c > '9')
      break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

} // namespace

EngineStatusReading ParseEngineStatus(const wxString& text) {
  EngineStatusReading reading;
  wxStringTokenizer lines(text, "\r\n", wxTOKEN_STRTOK);
  while (lines.HasMoreTokens()) {
    const wxString line = lines.GetNextToken();
    // Only the first comma splits, so later commas stay in the value; a line without a comma has
    // an empty value.
    const wxString value = line.AfterFirst(',');
    if (line.StartsWith("TUN/TAP read"))
      reading.bytesRead = LeadingNumber(value);
    else if (line.StartsWith("TUN/TAP write"))
      reading.bytesWritten = LeadingNumber(value);
    else if (line.StartsWith("STATE"))
      reading.states.push_back(value);
    else if (line.StartsWith("WARNING"))
      reading.warnings.push_back(value);
  }
  return reading;
}

std::optional<wxString> ReadEngineStatusFile(const wxString& path) {
  wxLogNull quiet;
  wxFFile file(path, "rb");
  if (!file.IsOpened())
    return std::nullopt;
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = file.Read(buffer, sizeof buffer)) > 0)
    bytes.append(buffer, n);
  if (file.Error())
    return std::nullopt;
  // FromUTF8 returns an empty string for invalid input, so empty text from a non-empty file means
  // the bytes were not UTF-8. An empty file stays empty text, not a failure.
  wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
  if (text.empty() && !bytes.empty())
    text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  return text;
}

std::optional<wxString> ProgressTextForState(const wxString& state) {
  static const struct {
    const char* state;
    const char* progress;
  } table[] = {
      {"INITIAL", "10%"}, {"CONNECTING", "10%"}, {"RECONNECTING", "20%"}, {"RESOLVE", "30%"},   {"TCP_CONNECT", "40%"},
      {"WAIT", "50%"},    {"AUTH", "60%"},       {"GET_CONFIG", "70%"},   {"ASSIGN_IP", "80%"}, {"ADD_ROUTES", "90%"},
  };
  for (const auto& row : table)
    if (state == row.state)
      return wxString(row.progress);
  return std::nullopt;
}

TrafficAlertSettings ReadTrafficAlertSettings(const wxConfigBase& settings) {
  TrafficAlertSettings alert;
  // Widened to 64 bits before the multiplication; a setting of 100, if the clamp keeps it, gives
  // 104857600 bytes.
  alert.thresholdBytes =
      static_cast<int64_t>(ClampTrafficAlert(ReadSettingLong(settings, kx::key::TrafficAlert, 100))) * 1048576;
  alert.action = ReadSetting(settings, kx::key::TrafficAlertAction, "Nothing");
  return alert;
}

TrafficAlertStep DecideTrafficAlert(uint64_t total, uint64_t& lastAlertLevel, const TrafficAlertSettings& alert,
                                    bool alertShowing) {
  if (total <= lastAlertLevel + static_cast<uint64_t>(alert.thresholdBytes))
    return TrafficAlertStep::None;
  // The level moves before the action is looked at, so a skipped alert uses it up too and the next
  // one needs another full threshold of traffic.
  lastAlertLevel = total;
  if (alert.action == "Disconnect")
    return TrafficAlertStep::Disconnect;
  if (alert.action == "Nothing")
    return TrafficAlertStep::LogOnly;
  if (alertShowing)
    return TrafficAlertStep::Skipped;
  return TrafficAlertStep::Ask;
}
