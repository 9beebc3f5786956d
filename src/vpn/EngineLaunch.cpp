/*
 * Turns settings, folders and a server address into what is needed to start the engine, and
 * manages the files it reads and writes. MakeLaunchRequest gathers everything into one request,
 * from which BuildEngineArguments makes the vector to run and EngineCommandLineText a readable
 * line. The address is not checked on that path, so CheckServerAddress has to be asked separately.
 * PrepareEngineFiles deletes the credentials files, so WriteCredentialsFile must come after it and
 * before the engine starts.
 */
#include "vpn/EngineLaunch.h"

#include <string>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include "base/KXSettings.h"
#include "platform/Folders.h"
#include "platform/PrivateFile.h"

// The names are joined by plain concatenation. With the suffix ".test" only the two credentials
// names change, so a trial launch still rotates and writes the same status file and log as the
// user's connection.
EngineFiles EngineFiles::In(const wxString& userFolder, const wxString& suffix) {
  EngineFiles files;
  files.credentials = userFolder + kCredentialsFileName + suffix;
  files.oldCredentials = userFolder + kOldCredentialsFileName + suffix;
  files.status = userFolder + kStatusFileName;
  files.previousStatus = files.status + ".old.log";
  files.engineLog = userFolder + kEngineLogName;
  files.profile = userFolder + kProfileFileName;
  files.upScript = userFolder + kUpScriptName;
  return files;
}

EngineLaunchRequest MakeLaunchRequest(const wxConfigBase& settings, const wxString& exeFolder,
                                      const wxString& userFolder, const wxString& host, const wxString& port,
                                      const wxString& suffix, const wxString& extraOptions, bool upScriptWritten) {
  EngineLaunchRequest request;
  request.enginePath = exeFolder + kEngineProgramName;
  request.files = EngineFiles::In(userFolder, suffix);
  request.host = host;
  request.port = port;
  request.proxyEnabled = ReadSetting(settings, kx::key::ProxyEnabled, "No") == "Yes";
  request.proxyType = ReadSetting(settings, kx::key::ProxyType);
  // Host and port stay empty unless a proxy is both switched on and has a type; a missing
  // ProxyEnabled counts as "No".
  if (request.proxyEnabled && !request.proxyType.empty()) {
    request.proxyHost = ReadSetting(settings, kx::key::ProxyHost);
    request.proxyPort = ReadSetting(settings, kx::key::ProxyPort);
  }
#ifdef _WIN32
  // One setting feeds a different field on each platform, so at most one of blockOutsideDns and
  // blockWithoutVpn is set in a request made here.
  request.blockOutsideDns = GetBlockWithoutVpn(settings);
#else
  request.blockWithoutVpn = GetBlockWithoutVpn(settings);
  // Tied to the block itself: the exemption for forwarded traffic is never requested without the
  // block it exempts from.
  request.forwardedTrafficFree = request.blockWithoutVpn && GetForwardedTrafficFree(settings);
#endif
  // When either condition fails upScript stays empty, and both builders then leave out
  // --script-security along with --up.
  if (upScriptWritten && wxFileExists(request.files.upScript))
    request.upScript = wxString::FromUTF8(platform::ShortPathName(std::string(request.files.upScript.utf8_str())));
  request.extraOptions = extraOptions;
  return request;
}

namespace {

// Any other proxy type yields no proxy argument, even when the proxy is enabled.
bool UsesSocksProxy(const EngineLaunchRequest& request) {
  return request.proxyEnabled && request.proxyType == "SOCKS5";
}

bool UsesProxy(const EngineLaunchRequest& request) {
  return request.proxyEnabled && !request.proxyType.empty();
}

} // namespace

std::vector<wxString> BuildEngineArguments(const EngineLaunchRequest& request) {
  // Each option and each value is an element of its own, so paths with spaces need no quotes here.
  // An option added or changed here has to be repeated in EngineCommandLineText, or the log no
  // longer shows what was run.
  std::vector<wxString> args = {request.enginePath,
                                "--remap-usr1",
                                "SIGTERM",
                                "--log",
                                request.files.engineLog,
                                "--config",
                                request.files.profile,
                                "--auth-user-pass",
                                request.files.credentials,
                                "--remote",
                                request.host,
                                "--port",
                                request.port,
                                "--service",
                                "sorvanevpn_exit_event",
                                "0"};
  if (UsesSocksProxy(request))
    args.insert(args.end(), {"--socks-proxy", request.proxyHost, request.proxyPort});
  args.insert(args.end(), {"--status", request.files.status, "2", "--keepalive", "10", "600", "--redirect-gateway",
                           "def1", "bypass-dhcp", "--route-delay", "5", "30", "--tap-sleep", "5", "--register-dns",
                           "--dhcp-release", "--dhcp-renew", "--show-net-up"});
  if (request.blockWithoutVpn)
    args.push_back("--block-without-vpn");
  if (request.forwardedTrafficFree)
    args.push_back("--forwarded-traffic-free");
  if (request.blockOutsideDns)
    args.push_back("--block-outside-dns");
  if (!request.upScript.empty())
    args.insert(args.end(), {"--script-security", "2", "--up", request.upScript});
  // Runs of spaces and tabs count as one separator and give no empty arguments: " --verb 5"
  // becomes "--verb" and "5". Quotes have no meaning here, so a value containing a space is split
  // in two.
  wxStringTokenizer extra(request.extraOptions, " \t", wxTOKEN_STRTOK);
  while (extra.HasMoreTokens())
    args.push_back(extra.GetNextToken());
  return args;
}

// Built separately from the vector and meant for reading. Of the credentials only the file's path
// is put in, and the extra options are added unsplit.
wxString EngineCommandLineText(const EngineLaunchRequest& request) {
  wxString line = request.enginePath;
  line += " --remap-usr1 SIGTERM ";
  line += "--log \"" + request.files.engineLog + "\" ";
  line += "--config \"" + request.files.profile + "\" ";
  line += "--auth-user-pass \"" + request.files.credentials + "\" ";
  line += "--remote " + request.host + " ";
  line += "--port " + request.port + " ";
  line += "--service sorvanevpn_exit_event 0 ";
  // A proxy of another type adds only a space to the line.
  if (UsesProxy(request)) {
    if (UsesSocksProxy(request))
      line += "--socks-proxy " + request.proxyHost + " " + request.proxyPort;
    line += " ";
  }
  line += "--status \"" + request.files.status + "\" 2 --keepalive 10 600 ";
  line += "--redirect-gateway def1 bypass-dhcp --route-delay 5 30 --tap-sleep 5 --register-dns --dhcp-release "
          "--dhcp-renew --show-net-up ";
  if (request.blockWithoutVpn)
    line += "--block-without-vpn ";
  if (request.forwardedTrafficFree)
    line += "--forwarded-traffic-free ";
  if (request.blockOutsideDns)
    line += "--block-outside-dns ";
  if (!request.upScript.empty())
    line += "--script-security 2 --up \"" + request.upScript + "\" ";
  line += request.extraOptions;
  return line;
}

bool CheckServerAddress(const wxString& host, const wxString& port, wxString* reason) {
  // Stores the text only if the caller passed a reason pointer, and returns false so that each
  // check can refuse in one statement.
  auto refuse = [reason](const wxString& why) {
    if (reason)
      *reason = why;
    return false;
  };
  if (host.empty() || host.length() > 253)
    return refuse("the server's host name is empty or too long");
  // A leading '-' could be taken for an option once the host stands in the argument vector. The
  // empty check above makes reading host[0] valid.
  if (host[0] == '-')
    return refuse("the server's host name \"" + host + "\" starts with '-'");
  // The colon admits IPv6 addresses; spaces and quotes are refused.
  for (wxUniChar c : host) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok)
      return refuse("the server's host name \"" + host + "\" holds characters a host name can't have");
  }
  // Five digits at most keep the sum below at 99999 or less, so it can't overflow a long.
  if (port.empty() || port.length() > 5)
    return refuse("the server's port \"" + port + "\" is not a number from 1 to 65535");
  long value = 0;
  for (wxUniChar c : port) {
    if (c < '0' || c > '9')
      return refuse("the server's port \"" + port + "\" is not a number from 1 to 65535");
    value = value * 10 + (c - '0');
  }
  // Catches what the length lets through: "65536" and "0" are refused, while "00080" passes as 80.
  if (value < 1 || value > 65535)
    return refuse("the server's port \"" + port + "\" is not a number from 1 to 65535");
  return true;
}

void RotateStatusFile(const EngineFiles& files) {
  if (wxFileExists(files.status)) {
    // Silences wxWidgets' own error messages until the end of the block; a failed rename just
    // leaves the status file where it is.
    wxLogNull quiet;
    wxRenameFile(files.status, files.previousStatus, true);
  }
}

void PrepareEngineFiles(const EngineFiles& files) {
  wxLogNull quiet;
  RotateStatusFile(files);
  for (const wxString& path : {files.credentials, files.oldCredentials})
    if (wxFileExists(path))
      wxRemoveFile(path);
}

bool WriteCredentialsFile(const wxString& path, const wxString& userName, const wxString& password) {
  const std::string text =
      std::string((userName + kEngineUserSuffix).utf8_str()) + "\r\n" + std::string(password.utf8_str()) + "\r\n";
  const std::string file(path.utf8_str());
  // An older file, perhaps made with a wider mode, is made owner-only.
  platform::PrivateFile out;
  // Nothing is written unless the file could be opened as a private one.
  if (out.Open(file, false) != platform::PrivateOpen::Ok)
    return false;
  const bool ok = out.Write(text.data(), text.size());
  // Close comes first in the expression so that it runs even after a failed write; success needs
  // both.
  return out.Close() && ok;
}
