#pragma once

#include <memory>

#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/string.h>

// Keys of the settings file. All sit at the top level; booleans are stored
// as "Yes" / "No" and compared exactly.
namespace kx::key {
inline constexpr const char* UserName = "UserName";
inline constexpr const char* UserPassword = "UserPassword";
inline constexpr const char* SavePassword = "SavePassword";
inline constexpr const char* ProxyEnabled = "ProxyEnabled";
inline constexpr const char* ProxyAutoDetect = "ProxyAutoDetect";
inline constexpr const char* ProxyType = "ProxyType";
inline constexpr const char* ProxyHost = "ProxyHost";
inline constexpr const char* ProxyPort = "ProxyPort";
inline constexpr const char* ProxyAuthEnabled = "ProxyAuthEnabled";
inline constexpr const char* ProxyUser = "ProxyUser";
inline constexpr const char* ProxyPasswd = "ProxyPasswd";
inline constexpr const char* TrafficAlert = "TrafficAlert";
inline constexpr const char* TrafficAlertAction = "TrafficAlertAction";
inline constexpr const char* AutoRestoreProxy = "AutoRestoreProxy";
inline constexpr const char* MaxRecentConnections = "MaxRecentConnections";
inline constexpr const char* RecentConnectionsKey = "RecentConnectionsKey";
inline constexpr const char* FavoriteLocations = "FavoriteLocations";
// "No": the client never measures the servers' round trips by itself.
inline constexpr const char* MeasureRoundTrips = "MeasureRoundTrips";
inline constexpr const char* LocationCount = "LocationCount";
inline constexpr const char* TalDllLogOptions = "TalDllLogOptions";
inline constexpr const char* BlockWithoutVpn = "BlockWithoutVpn";
inline constexpr const char* ForwardedTrafficFree = "ForwardedTrafficFree";
} // namespace kx::key

// Every read and write names the settings object it works on: the
// application owns the one of the run and hands it to whoever needs it.

// A string key; def when absent.
wxString ReadSetting(const wxConfigBase& settings, const char* key, const wxString& def = wxString());
long ReadSettingLong(const wxConfigBase& settings, const char* key, long def);
// True only when the key holds exactly "Yes" (absent: def).
bool ReadSettingYes(const wxConfigBase& settings, const char* key, bool def);
// True when the key holds exactly "No" (absent: def).
bool ReadSettingNo(const wxConfigBase& settings, const char* key, bool def);
void WriteSetting(wxConfigBase& settings, const char* key, const wxString& value);
void WriteSettingLong(wxConfigBase& settings, const char* key, long value);
void FlushSettings(wxConfigBase& settings);

// The stored user name, cleaned; a changed value is written back.
wxString GetUserName(wxConfigBase& settings);
// The password is read and written through base/PasswordStore.h only.

// "BlockWithoutVpn": the tunnel service lets traffic out only through the
// tunnel while one is wanted. Off unless exactly "Yes".
bool GetBlockWithoutVpn(const wxConfigBase& settings);
void SetBlockWithoutVpn(wxConfigBase& settings, bool block);
// "ForwardedTrafficFree": the block leaves alone what this machine forwards
// for others (containers, virtual machines). Off unless exactly "Yes".
bool GetForwardedTrafficFree(const wxConfigBase& settings);
void SetForwardedTrafficFree(wxConfigBase& settings, bool free);

// The traffic limit in megabytes as the preferences show it: 1 to 100,
// anything else 20.
long ClampTrafficAlert(long megabytes);
// "MaxRecentConnections": above 20 counts as 20, below 0 as 1.
long ClampRecentConnections(long count);

// Settings file name for an application name ("SorvaneVPN.ini").
wxString SettingsFileName(const wxString& appName);

struct SettingsOpenResult {
  std::unique_ptr<wxFileConfig> config;
  // Set when the file exists but can't be used: the run works with defaults
  // and never writes over it.
  wxString problem;
  bool migrated = false;
};

// Takes over the settings file of the old name when there is no current one,
// then opens the current file. Settings files are written owner-only.
SettingsOpenResult OpenSettingsFile(const wxString& userFolder, const wxString& appName);
