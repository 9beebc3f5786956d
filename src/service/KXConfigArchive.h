#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

// The user's VPN configuration archive "TalConfig.zip" in the user folder:
// its request, its storage beside a ".backup" of the previous one, and its
// unpacking into the user folder where the engine finds its files.
namespace kx::config {

inline constexpr const char* kArchiveName = "TalConfig.zip";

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

// Unpacks every entry into the user folder. Folder entries are created;
// file entries replace files of the same name. Entries whose names are
// absolute or step out of the folder with ".." are refused and reported as
// failed, like entries that could not be written.
UnpackResult UnpackArchive(const wxString& archivePath, const wxString& userFolder);

} // namespace kx::config
