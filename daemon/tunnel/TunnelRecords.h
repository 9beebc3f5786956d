#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vpnd {

// One root-only folder per running tunnel under the state folder: openvpn's
// copy of the profile, its management socket, and a record of what it made
// (pid, device, server address). A service that crashed finds these at its
// next start and removes what they name.
class TunnelFolder {
public:
  TunnelFolder() = default;
  ~TunnelFolder();
  TunnelFolder(const TunnelFolder&) = delete;
  TunnelFolder& operator=(const TunnelFolder&) = delete;

  bool Create(const std::string& stateFolder, std::string* error);
  const std::string& Path() const { return m_path; }
  std::string ProfilePath() const { return m_path + "/profile.conf"; }
  std::string ManagementPath() const { return m_path + "/management"; }
  // Where openvpn's --up helper reports the DNS the server pushed.
  std::string DnsReportPath() const;

  bool WriteProfile(const std::string& text, std::string* error);
  void RecordPid(pid_t pid);
  // The device named for openvpn; its index once the kernel confirmed it
  // (0 until then: nothing is deleted for an unconfirmed device).
  void RecordDevice(const std::string& device, int index);
  void RecordRemote(const std::string& address);
  // What openvpn could not undo itself because it was killed: its device and
  // the host route to its server. One line per thing done.
  std::vector<std::string> UndoNetworkChanges() const;
  // The tunnel has ended: nothing to clean up later.
  void Remove();

private:
  void WriteRecord();
  std::string m_path;
  pid_t m_pid = -1;
  std::string m_startTime;
  std::string m_device;
  int m_deviceIndex = 0;
  std::string m_remote;
};

// Creates the state folder (0700) and undoes every tunnel a previous run left:
// stops its openvpn, deletes its device and the host route to its server.
// Returns one line per thing done, for the service's log.
std::vector<std::string> CleanUpStaleTunnels(const std::string& stateFolder, const std::string& openvpnPath);

// The device goes only while it is still the tun/tap device of that index.
std::vector<std::string> UndoNetworkChanges(const std::string& device, int index, const std::string& remote);

} // namespace vpnd
