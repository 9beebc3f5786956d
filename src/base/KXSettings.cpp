/*
 * Reads and writes typed values in a settings object passed in by the caller, and opens the
 * settings file at the start. Opening first takes over a file of the old name, then checks that
 * the current one is usable, and returns either an object tied to that file or one that lives in
 * memory only. Writes change the object; FlushSettings brings them to the file and logs a failure.
 */
#include "base/KXSettings.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <wx/config.h>
#include <wx/convauto.h>
#include <wx/filefn.h>
#include <wx/mstream.h>

#include "base/KXLog.h"
#include "base/KXVersion.h"
#include "misc/KXMiscFunctions.h"
#include "platform/PrivateFile.h"

wxString ReadSetting(const wxConfigBase& settings, const char* key, const wxString& def) {
  return settings.Read(key, def);
}

long ReadSettingLong(const wxConfigBase& settings, const char* key, long def) {
  long value = def;
  if (!settings.Read(key, &value, def))
    value = def;
  return value;
}

bool ReadSettingYes(const wxConfigBase& settings, const char* key, bool def) {
  wxString value;
  if (!settings.Read(key, &value))
    return def;
  // def counts only for an absent key; a present "yes" or "1" gives false even when def is true.
  return value == "Yes";
}

// Not the opposite of ReadSettingYes: for a stored "no" or "1" both return false.
bool ReadSettingNo(const wxConfigBase& settings, const char* key, bool def) {
  wxString value;
  if (!settings.Read(key, &value))
    return def;
  return value == "No";
}

void WriteSetting(wxConfigBase& settings, const char* key, const wxString& value) {
  settings.Write(key, value);
}

void WriteSettingLong(wxConfigBase& settings, const char* key, long value) {
  settings.Write(key, value);
}

void FlushSettings(wxConfigBase& settings) {
  // Said as what it is: a full disk or a read-only folder, not some later
  // failure that reads the settings.
  if (!settings.Flush())
    LogMessage("The settings could not be saved (%s).\n", strerror(errno));
}

wxString GetUserName(wxConfigBase& settings) {
  wxString stored = ReadSetting(settings, kx::key::UserName);
  wxString cleaned = CleanCredential(stored);
  // Writes only on a difference, so the usual read costs no disk access.
  if (cleaned != stored) {
    WriteSetting(settings, kx::key::UserName, cleaned);
    FlushSettings(settings);
  }
  return cleaned;
}

bool GetBlockWithoutVpn(const wxConfigBase& settings) {
  return ReadSettingYes(settings, kx::key::BlockWithoutVpn, false);
}

void SetBlockWithoutVpn(wxConfigBase& settings, bool block) {
  // Not flushed here: the caller decides when the change is saved.
  WriteSetting(settings, kx::key::BlockWithoutVpn, block ? "Yes" : "No");
}

bool GetForwardedTrafficFree(const wxConfigBase& settings) {
  return ReadSettingYes(settings, kx::key::ForwardedTrafficFree, false);
}

void SetForwardedTrafficFree(wxConfigBase& settings, bool free) {
  WriteSetting(settings, kx::key::ForwardedTrafficFree, free ? "Yes" : "No");
}

long ClampTrafficAlert(long megabytes) {
  // Values outside the range go to 20, not to the nearest bound: 0 and 101 both give 20, while 1
  // and 100 stay.
  return (megabytes < 1 || megabytes > 100) ? 20 : megabytes;
}

// 0 is a valid count and passes unchanged; 21 gives 20 and -1 gives 1.
long ClampRecentConnections(long count) {
  if (count > 20)
    return 20;
  if (count < 0)
    return 1;
  return count;
}

wxString SettingsFileName(const wxString& appName) {
  return appName + ".ini";
}

SettingsOpenResult OpenSettingsFile(const wxString& userFolder, const wxString& appName) {
  SettingsOpenResult result;
  // The folder is joined as it is, so it must already end with a path separator.
  const wxString path = userFolder + SettingsFileName(appName);
  const wxString oldPath = userFolder + SettingsFileName(KX_OLD_APP_NAME);
  // Anything under the current name, even a folder, keeps the old file where it is. The last
  // argument forbids overwriting, and migrated is true only when the rename succeeded.
  if (!wxFileExists(path) && !wxDirExists(path) && wxFileExists(oldPath))
    result.migrated = wxRenameFile(oldPath, path, false);

  // A settings file we can't read must survive this run untouched: the run
  // goes on with defaults kept in memory only.
  wxStructStat st;
  // A missing file is no problem and takes the normal path below.
  if (wxStat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode))
      result.problem = path + ": not a regular file";
    else if (wxAccess(path, R_OK | W_OK) != 0)
      result.problem = path + ": " + wxString::FromUTF8(strerror(errno));
  }
  if (!result.problem.empty()) {
    // Built from a stream, the object has no file name, so a later flush has nowhere to write. The
    // constructor reads the stream to its end, so the stream may be local.
    wxMemoryInputStream empty("", 0);
    result.config = std::make_unique<wxFileConfig>(empty, wxConvAuto());
    return result;
  }
  // The file holds credentials: owner-only, also when it existed before.
  if (wxFileExists(path))
    platform::RestrictToOwner(std::string(path.utf8_str()));
  result.config = std::make_unique<wxFileConfig>(wxString(), wxString(), path, wxString(),
                                                 wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto());
  // Covers files the object creates when it saves: the mask 077 removes all access for group and
  // others.
  result.config->SetUmask(077);
  return result;
}
