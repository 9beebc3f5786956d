/*
 * Keeps on disk what a tunnel has set up, so that a later run of the service can undo it.
 * TunnelFolder rewrites its record whenever the pid, the device or the server address is set anew;
 * CleanUpStaleTunnels reads the records left behind, stops the processes they name and hands the
 * rest to UndoNetworkChanges. Create must come first, since WriteRecord does nothing without a
 * path. After Remove a later run finds nothing to undo.
 */
#include "tunnel/TunnelRecords.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dns/DnsPushed.h"
#include "ServiceShared.h"
#include "tunnel/TunnelDevice.h"

namespace vpnd {

namespace {

// Goes one level deep and ignores errors: if a subfolder is inside, rmdir fails and the folder
// stays.
void RemoveFolder(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        unlink((path + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

// readlink adds no terminating NUL, so the length comes from its result. Empty when the link
// cannot be read, for example because the process is gone.
std::string ExeOf(pid_t pid) {
  char buffer[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Signal 0 is not delivered; it only tests whether the pid can be signalled.
bool Alive(pid_t pid) {
  return kill(pid, 0) == 0;
}

} // namespace

TunnelFolder::~TunnelFolder() {
  // A folder still here at destruction belongs to a tunnel that did not end
  // in order; the record stays for the next start's clean-up.
}

bool TunnelFolder::Create(const std::string& stateFolder, std::string* error) {
  std::string folder = stateFolder + "/tunnel-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the writable buffer, and makes the folder with
  // mode 0700.
  if (!mkdtemp(folder.data())) {
    *error = "cannot create a folder in " + stateFolder + ": " + std::strerror(errno);
    return false;
  }
  m_path = folder;
  WriteRecord();
  return true;
}

std::string TunnelFolder::DnsReportPath() const {
  return m_path + "/" + std::string(kDnsReportName);
}

bool TunnelFolder::WriteProfile(const std::string& text, std::string* error) {
  return WritePrivateFile(ProfilePath(), text, error);
}

void TunnelFolder::RecordPid(pid_t pid) {
  // The start time tells this process from a later one that was given the same pid.
  m_pid = pid;
  m_startTime = ProcessStartTime(pid);
  WriteRecord();
}

void TunnelFolder::RecordDevice(const std::string& device, int index) {
  if ((device == m_device && index == m_deviceIndex) || !IsSafeDeviceName(device))
    return;
  m_device = device;
  m_deviceIndex = index;
  WriteRecord();
}

void TunnelFolder::RecordRemote(const std::string& address) {
  if (address == m_remote || !IsIpAddress(address))
    return;
  m_remote = address;
  WriteRecord();
}

void TunnelFolder::WriteRecord() {
  if (m_path.empty())
    return;
  // CleanUpStaleTunnels reads this back by the same keys, one key and one word per line, so both
  // must change together.
  std::string text = "pid " + std::to_string(m_pid) + "\nstart " + m_startTime + "\ndevice " + m_device +
                     "\nindex " + std::to_string(m_deviceIndex) + "\nremote " +
                     m_remote + "\n";
  std::string error;
  WritePrivateFile(m_path + "/record", text, &error);
}

void TunnelFolder::Remove() {
  // Clearing the path makes a second Remove, or a late record, do nothing.
  if (!m_path.empty())
    RemoveFolder(m_path);
  m_path.clear();
}

std::vector<std::string> UndoNetworkChanges(const std::string& device, int index, const std::string& remote) {
  std::vector<std::string> done;
  if (IsSafeDeviceName(device) && IsRecordedTunnel(device, index) && RunIp({"link", "delete", "dev", device}))
    done.push_back("deleted the device " + device);
  if (IsIpAddress(remote)) {
    // A route to a single host: a colon marks the address as IPv6, which takes /128 instead of
    // /32.
    std::string prefix = remote.find(':') == std::string::npos ? "/32" : "/128";
    if (RunIp({"route", "delete", remote + prefix}))
      done.push_back("deleted the route to " + remote);
  }
  return done;
}

std::vector<std::string> TunnelFolder::UndoNetworkChanges() const {
  return vpnd::UndoNetworkChanges(m_device, m_deviceIndex, m_remote);
}

std::vector<std::string> CleanUpStaleTunnels(const std::string& stateFolder, const std::string& openvpnPath) {
  std::vector<std::string> done;
  DIR* dir = opendir(stateFolder.c_str());
  if (!dir)
    return done;
  std::vector<std::string> folders;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Must match the folder name that Create gives to mkdtemp.
    if (name.rfind("tunnel-", 0) == 0)
      folders.push_back(stateFolder + "/" + name);
  }
  closedir(dir);
  for (const std::string& folder : folders) {
    std::ifstream record(folder + "/record");
    std::string key, value, line;
    pid_t pid = -1;
    std::string start, device, remote;
    int index = 0;
    while (std::getline(record, line)) {
      std::istringstream words(line);
      key.clear();
      value.clear();
      words >> key >> value;
      if (key == "pid")
        pid = static_cast<pid_t>(std::atoi(value.c_str()));
      else if (key == "start")
        start = value;
      else if (key == "device")
        device = value;
      else if (key == "index")
        index = std::atoi(value.c_str());
      else if (key == "remote")
        remote = value;
    }
    // Only the very process we started: same start time, same program.
    if (pid > 1 && !start.empty() && ProcessStartTime(pid) == start && ExeOf(pid) == openvpnPath) {
      // The process is no child of this run, so its end is polled for: 50 waits of 100 ms, about 5
      // seconds, before SIGKILL.
      kill(pid, SIGTERM);
      for (int i = 0; i < 50 && Alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Alive(pid))
        kill(pid, SIGKILL);
      done.push_back("stopped openvpn " + std::to_string(pid) + " left by a previous run");
    }
    // Done even when no process matched, since a device or route may still be there. It follows
    // the stop, so openvpn can first undo its own changes.
    for (const std::string& line : UndoNetworkChanges(device, index, remote))
      done.push_back(line + " left by a previous run");
    // The record goes whether or not everything could be undone, so it is not tried again at the
    // next start.
    RemoveFolder(folder);
  }
  return done;
}

} // namespace vpnd
