#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <wx/string.h>

class wxStandardPathsBase;

// Folder of the running executable with a trailing separator. When the
// system can't say: the working directory when fallback is set, else empty.
wxString GetExeFolder(bool fallback);

// The per-user folder ("Sorvane/SorvaneVPN" in the user's configuration
// folder) with a trailing separator; created owner-only when missing. A
// failure to create it is reported as an assertion and the path returned.
wxString GetMainAppRoamingFolder();
// Same, below the given configuration folder; error receives the reason the
// folder could not be made.
wxString GetMainAppRoamingFolderIn(const wxString& configDir, wxString* error);

// Runs file through the Windows shell: elevated ("runas") where the system
// knows elevation (version 6 and later), hidden when asked, parameters only
// when not empty. With waitMs > 0, until it ends or waitMs have passed
// (timedOut set; it goes on); exitCode gets its exit code, 0 when the shell
// gave no process or it was not waited for. True when the shell started it.
// Windows only: elsewhere an assertion, and nothing runs.
bool NWExecuteWithUACIfNeeded(const wxString& file, int waitMs, const wxString& parameters, bool hide,
                              int* exitCode = nullptr, bool* timedOut = nullptr);

// Trims white space at both ends, then removes every tab, line feed and space.
wxString CleanCredential(const wxString& text);

// "1023bytes", "2kB", "5.00MB", "1.00GB", "1.000TB".
wxString FormatByteCount(uint64_t count);

std::string HexEncode(const unsigned char* bytes, size_t length);
std::string MD5Hex(const unsigned char* bytes, size_t length);
std::string MD5OfText(const wxString& text);
// A missing or unreadable file has the digest of no data.
std::string MD5OfFile(const wxString& path);
std::string Base64OfText(const wxString& text);
