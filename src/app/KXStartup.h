#pragma once

#include <vector>

#include <wx/string.h>

#include "base/UserFiles.h"

// The file chores of start-up, each a plain function of the user folder.
namespace kx::startup {

inline constexpr const char* kLogFileName = kx::files::kGuiLog;
inline constexpr const char* kOldLogFileName = kx::files::kOldGuiLog;
inline constexpr const char* kDumpFileName = kx::files::kCrashDump;
inline constexpr const char* kEngineStatusLog = kx::files::kEngineStatus;
inline constexpr const char* kRouteDebugFolder = "RouteDebug";
inline constexpr long long kMaxDebugArchiveSize = 52428800; // 50 MiB

// Keeps the previous run's log as the ".old" copy, replacing an older one.
void RotateLog(const wxString& userFolder);

// "Versions:" and "OS Version:" lines written at the top of the log.
std::string Banner(const wxString& osDescription);

// Deletes every file in the "RouteDebug" sub-folder; returns how many.
int ClearRouteDebugFolder(const wxString& userFolder);

// "sorvanevpn-gui_2.9.3_*.zip"
wxString DebugArchivePattern();

// After a crash: packs "memory_dump.dmp" and the crashed run's log (already
// rotated to the ".old" copy) into a debug archive named after the dump's
// time, "sorvanevpn-gui_2.9.3_crash-<time>.zip", owner-only, so that the
// upload of debug archives sends them. An archive of the same dump is made
// once. Returns the archive's path, empty when there is no dump or it could
// not be made.
wxString PackCrashReport(const wxString& userFolder);

// Debug archives left in the user folder: those over 50 MiB are deleted,
// the others returned (sorted by name) to be sent.
std::vector<wxString> CollectDebugArchives(const wxString& userFolder);

// The line written when a crash dump of an earlier run is found.
std::string OldDumpNotice();

// Keeps the engine's previous status log as "<name>.old.log".
void RotateEngineStatusLog(const wxString& userFolder);

} // namespace kx::startup
