/*
 * Keeps an on-disk record of what each openvpn tunnel has made on the machine, so that a later
 * start can undo it. The record in a tunnel's folder is rewritten whole whenever the pid, device
 * or server address changes, and Remove deletes the folder once the tunnel has ended in order.
 * CleanUpStaleTunnels reads the records that remain, stops the process each one names and hands
 * the rest to UndoNetworkChanges, which a live tunnel uses too. Create has to come first: until it
 * sets the path, no record is written.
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
#include "tunnel/TunnelDevice.h"

namespace vpnd {

namespace {

// The rename replaces the target in one step, so a service that dies midway leaves the old text or
// the new, not a mixture. A failed call leaves the target as it was.
bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::string_view rest = text;
  // write may take fewer bytes than it was given, so each turn goes on from what is left.
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

// rmdir takes only an empty folder, so the entries go first. This reaches one level deep: a
// subfolder would keep the folder in place.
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

// readlink adds no terminator, so the string is built from the returned length. A failure gives an
// empty string.
std::string ExeOf(pid_t pid) {
  char buffer[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool Alive(pid_t pid) {
  return kill(pid, 0) == 0;
}

} // namespace

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  return WriteFile(path, text, error);
}

std::string ProcessStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The program name in field 2 may itself hold spaces and parentheses, so counting starts after
  // the last ')'. In "7 (a b) S 1" that is index 6, and close + 2 lands on "S", field 3; 19 more
  // spaces lead to field 22.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return {};
  std::size_t pos = close + 2;
  for (int field = 3; field < 22; ++field) {
    pos = text.find(' ', pos);
    if (pos == std::string::npos)
      return {};
    ++pos;
  }
  return text.substr(pos, text.find(' ', pos) - pos);
}

// Linux allows 16 bytes for an interface name, terminator included, hence 15. A leading '-' would
// be read by ip as an option.
bool IsSafeDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name[0] == '-')
    return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// inet_pton takes only numeric addresses, so a host name or an address with a prefix length fails.
bool IsIpAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// No shell is involved: each argument reaches ip as one word. The vectors are built before fork,
// because the child of a threaded process should make only simple system calls before execve.
bool RunIp(const std::vector<std::string>& args) {
  std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  std::vector<std::string> all = {ip};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must not change from here on.
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    if (devNull >= 0) {
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  if (devNull >= 0)
    close(devNull);
  if (pid < 0)
    return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool EnsurePrivateFolder(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path is refused even if it leads to a
  // proper folder.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    *error = path + " is not a folder owned by the service";
    return false;
  }
  // Mode 0755 & 077 gives 055, so the folder is tightened; 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    *error = "cannot make " + path + " private: " + std::strerror(errno);
    return false;
  }
  return true;
}

TunnelFolder::~TunnelFolder() {
  // A folder still here at destruction belongs to a tunnel that did not end
  // in order; the record stays for the next start's clean-up.
}

bool TunnelFolder::Create(const std::string& stateFolder, std::string* error) {
  std::string folder = stateFolder + "/tunnel-XXXXXX";
  // mkdtemp fills in the X's in place. CleanUpStaleTunnels finds the folder by its "tunnel-"
  // prefix, so the two must stay in step.
  if (!mkdtemp(folder.data())) {
    *error = "cannot create a folder in " + stateFolder + ": " + std::strerror(errno);
    return false;
  }
  m_path = folder;
  // This first record holds pid -1, which the clean-up never signals.
  WriteRecord();
  return true;
}

std::string TunnelFolder::DnsReportPath() const {
  return m_path + "/" + std::string(kDnsReportName);
}

bool TunnelFolder::WriteProfile(const std::string& text, std::string* error) {
  return WriteFile(ProfilePath(), text, error);
}

// A pid can be reused, so the start time is stored with it to tell the processes apart.
void TunnelFolder::RecordPid(pid_t pid) {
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
  // CleanUpStaleTunnels splits each line at white space and keeps one value per key, so a value
  // must not contain any. Keys changed here must change there.
  std::string text = "pid " + std::to_string(m_pid) + "\nstart " + m_startTime + "\ndevice " + m_device +
                     "\nindex " + std::to_string(m_deviceIndex) + "\nremote " +
                     m_remote + "\n";
  std::string error;
  WriteFile(m_path + "/record", text, &error);
}

void TunnelFolder::Remove() {
  if (!m_path.empty())
    RemoveFolder(m_path);
  // With the path empty, later Record calls write nothing and a second Remove does nothing.
  m_path.clear();
}

std::vector<std::string> UndoNetworkChanges(const std::string& device, int index, const std::string& remote) {
  std::vector<std::string> done;
  if (IsSafeDeviceName(device) && IsRecordedTunnel(device, index) && RunIp({"link", "delete", "dev", device}))
    done.push_back("deleted the device " + device);
  if (IsIpAddress(remote)) {
    // Only IPv6 addresses contain a colon; the full prefix length names the route to that single
    // host.
    std::string prefix = remote.find(':') == std::string::npos ? "/32" : "/128";
    if (RunIp({"route", "delete", remote + prefix}))
      done.push_back("deleted the route to " + remote);
  }
  return done;
}

std::vector<std::string> TunnelFolder::UndoNetworkChanges() const {
  // Without the qualifier the name would find this member function instead of the free one.
  return vpnd::UndoNetworkChanges(m_device, m_deviceIndex, m_remote);
}

std::vector<std::string> CleanUpStaleTunnels(const std::string& stateFolder, const std::string& openvpnPath) {
  std::vector<std::string> done;
  DIR* dir = opendir(stateFolder.c_str());
  if (!dir)
    return done;
  // The names are collected first, so no folder is removed while the listing is still being read.
  std::vector<std::string> folders;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("tunnel-", 0) == 0)
      folders.push_back(stateFolder + "/" + name);
  }
  closedir(dir);
  for (const std::string& folder : folders) {
    std::ifstream record(folder + "/record");
    std::string key, value, line;
    // These defaults stand for keys the record lacks: with no record at all, nothing is signalled
    // or undone, and the folder is still removed.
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
      // openvpn gets up to 50 x 100 ms, five seconds, to end by itself before SIGKILL. It is
      // stopped before its device and route are touched.
      kill(pid, SIGTERM);
      for (int i = 0; i < 50 && Alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Alive(pid))
        kill(pid, SIGKILL);
      done.push_back("stopped openvpn " + std::to_string(pid) + " left by a previous run");
    }
    for (const std::string& line : UndoNetworkChanges(device, index, remote))
      done.push_back(line + " left by a previous run");
    // The folder goes last, so a clean-up cut short still has the record at the next start.
    RemoveFolder(folder);
  }
  return done;
}

} // namespace vpnd
