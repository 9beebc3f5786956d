#include "base/UserFiles.h"

#include "base/KXVersion.h"

namespace kx::files {

bool IsClientFileName(const wxString& name) {
  // Rotated and suffixed copies ("...log.old", "status_log.dat.test") count
  // as the file they come from.
  for (const char* prefix : {kGuiLog, kLocationCache, kConfigArchive, kEngineStatus, kEngineLog, kCredentials,
                             kOldCredentials, kCrashDump, kUpScript})
    if (name.StartsWith(prefix))
      return true;
  if (name == wxString(KX_PRODUCT_NAME) + ".ini" || name == wxString(KX_OLD_APP_NAME) + ".ini")
    return true;
  return name.StartsWith(wxString(kDebugArchivePrefix) + "_") && name.EndsWith(".zip");
}

} // namespace kx::files
