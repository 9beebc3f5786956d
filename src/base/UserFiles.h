#pragma once

#include <wx/string.h>

// The files the client keeps in the user folder, by name. The VPN
// configuration archive unpacks into the same folder and must never write
// over any of them.
namespace kx::files {

inline constexpr const char* kGuiLog = "sorvanevpngui.log";
inline constexpr const char* kOldGuiLog = "sorvanevpngui.log.old";
inline constexpr const char* kCrashDump = "memory_dump.dmp";
inline constexpr const char* kLocationCache = "current_cache.dat";
inline constexpr const char* kConfigArchive = "TalConfig.zip";
inline constexpr const char* kEngineStatus = "sorvanevpn-status.log";
inline constexpr const char* kEngineLog = "sorvanevpnclient.log";
inline constexpr const char* kCredentials = "status_log.dat";
inline constexpr const char* kOldCredentials = "local_log.dat";
inline constexpr const char* kUpScript = "windows_up.bat";
// Debug archives: this prefix, the version, "_", a time stamp, ".zip".
inline constexpr const char* kDebugArchivePrefix = "sorvanevpn-gui";

// True for a top-level name in the user folder that belongs to the client:
// the settings file (current and old name), logs, caches, the archive and
// its backup, the engine's files, crash dumps and debug archives.
bool IsClientFileName(const wxString& name);

} // namespace kx::files
