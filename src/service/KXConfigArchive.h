#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

#include "base/UserFiles.h"

// The user's VPN configuration archive "TalConfig.zip" in the user folder:
// its request, its storage beside a ".backup" of the previous one, and its
// unpacking into the user folder where the engine finds its files.
namespace kx::config {

inline constexpr const char* kArchiveName = kx::files::kConfigArchive;

// "LINUX_6.1.0": the platform and its version as sent in the "os" query.
wxString OsQueryValue();

// "/api/vpn_config/<user>/<password>/<digest>?os=<os>&version=2.9.3"
wxString BuildConfigPath(const wxString& user, const wxString& password, const std::string& digest, const wxString& os);

// Keeps the present archive as "TalConfig.zip.backup" and writes the new one
// (owner-only: it holds the user's VPN credentials material). False when
// the new archive could not be written; the backup is then put back.
bool StoreArchive(const wxString& userFolder, const std::string& bytes);

struct UnpackResult {
  bool readable = false;
  // Entries that could not be written, in archive order, as named there.
  std::vector<wxString> failedEntries;
};

// What one archive may unpack to.
struct UnpackLimits {
  size_t maxEntries = 256;
  uint64_t maxEntryBytes = 16u << 20;
  uint64_t maxTotalBytes = 64u << 20;
};

// The folder an unpack works in before it moves the files into place; one
// left behind by a crash is removed by the next unpack.
inline constexpr const char* kStagingPrefix = ".unpack-";

// Unpacks every entry into the user folder. Folder entries are created;
// file entries replace files of the same name, owner-only. Refused and
// reported as failed, like entries that could not be written: names that
// are absolute or step out of the folder with "..", names of the client's
// own files, entries past the limits. When an entry could not be written
// (a full disk, damaged data) nothing is replaced.
UnpackResult UnpackArchive(const wxString& archivePath, const wxString& userFolder, const UnpackLimits& limits = {});

} // namespace kx::config
