#pragma once

#include <vector>

#include <wx/config.h>
#include <wx/string.h>

#include "base/UserFiles.h"

// How the engine is started for one server: its files in the user folder,
// its command line and the checks made before it runs.

#ifdef _WIN32
inline constexpr const char* kEngineProgramName = "sorvanevpn.exe";
#else
inline constexpr const char* kEngineProgramName = "sorvanevpn";
#endif
inline constexpr const char* kStatusFileName = kx::files::kEngineStatus;
inline constexpr const char* kEngineLogName = kx::files::kEngineLog;
inline constexpr const char* kCredentialsFileName = kx::files::kCredentials;
inline constexpr const char* kOldCredentialsFileName = kx::files::kOldCredentials;
inline constexpr const char* kProfileFileName = "kestrum.brevon";
inline constexpr const char* kUpScriptName = kx::files::kUpScript;
// Appended to the user name in the credentials file.
inline constexpr const char* kEngineUserSuffix = "_tal19";

struct EngineFiles {
  wxString credentials;
  wxString oldCredentials;
  wxString status;
  wxString previousStatus;
  wxString engineLog;
  wxString profile;
  wxString upScript;

  // userFolder ends with a separator; the suffix names the credentials
  // files of a trial connection (".test"), the others are shared.
  static EngineFiles In(const wxString& userFolder, const wxString& suffix = wxString());
};

struct EngineLaunchRequest {
  wxString enginePath;
  EngineFiles files;
  wxString host;
  wxString port;
  // From the proxy settings: only an enabled SOCKS5 proxy reaches the engine.
  bool proxyEnabled = false;
  wxString proxyType;
  wxString proxyHost;
  wxString proxyPort;
  // "BlockWithoutVpn": the engine asks the service for the kill switch.
  bool blockWithoutVpn = false;
  // "ForwardedTrafficFree": ... but not for what the machine forwards.
  bool forwardedTrafficFree = false;
  // Windows: "BlockWithoutVpn" as openvpn's --block-outside-dns (no name
  // lookup outside the tunnel while it is up); Windows has no service to
  // hold a kill switch, and nothing of the machine's forwarding to spare.
  bool blockOutsideDns = false;
  // Given to the engine as its up script when not empty.
  wxString upScript;
  // Appended at the very end, e.g. " --verb 5".
  wxString extraOptions;
};

// The request for host and port with the proxy settings read from the
// configuration. The up script is used only when the start-up wrote it and
// it still exists.
EngineLaunchRequest MakeLaunchRequest(const wxConfigBase& settings, const wxString& exeFolder,
                                      const wxString& userFolder, const wxString& host, const wxString& port,
                                      const wxString& suffix, const wxString& extraOptions, bool upScriptWritten);

// The argument vector the engine is started with, program first.
std::vector<wxString> BuildEngineArguments(const EngineLaunchRequest& request);
// The same command as one line, paths in quotes, as the log shows it.
wxString EngineCommandLineText(const EngineLaunchRequest& request);

// A host is a name or an address (letters, digits, '.', '-', ':', not
// starting with '-'); a port a decimal number from 1 to 65535. False with a
// reason otherwise.
bool CheckServerAddress(const wxString& host, const wxString& port, wxString* reason);

// Before a launch: the status file becomes the previous one and the
// credentials files of the suffix are removed. Failures are ignored.
void PrepareEngineFiles(const EngineFiles& files);
// Moves the status file to the previous status file name, if there is one.
void RotateStatusFile(const EngineFiles& files);

// Two lines, each ended by CR LF, UTF-8: the user name with the engine's
// suffix, then the password. Owner-only.
bool WriteCredentialsFile(const wxString& path, const wxString& userName, const wxString& password);
