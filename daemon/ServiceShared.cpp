/*
 * Stateless helpers for the rest of the service, covering private storage, process identity,
 * checks on names and addresses, and running ip(8). Failure comes back as false or an empty
 * string, and the two storage functions also fill *error with the reason. The checks only parse
 * text: they look up no device and contact no host.
 */
#include "ServiceShared.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ProgramRun.h"

namespace vpnd {

namespace {

constexpr auto kIpTime = std::chrono::seconds(15);

} // namespace

bool HoldPrivateFolder(const std::string& path, std::string* held, std::string* error) {
  // An existing folder is fine here; the checks on the opened descriptor decide whether it is
  // acceptable.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // O_NOFOLLOW fails on a link in the last component. Type, owner and mode are then checked and
  // changed through the descriptor, so swapping the path in between changes nothing.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    if (fd >= 0)
      close(fd);
    *error = path + " is not a folder owned by the service";
    return false;
  }
  // Any group or other bit triggers the change: 0755 & 077 is 055, while 0700 gives 0 and is left
  // alone.
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    *error = "cannot make " + path + " private: " + std::strerror(errno);
    close(fd);
    return false;
  }
  // Open until the service ends.
  *held = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  return true;
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    // A write may take only part of the text, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
  // The rename stays within one folder and replaces the old file in one step: a reader opens
  // either the old text or the whole new one.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

std::string ProcessStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name in field 2 may itself hold spaces and parentheses, so counting starts after
  // the last one.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return {};
  // Two past the parenthesis is field 3; nineteen spaces further on is field 22.
  std::size_t pos = close + 2;
  for (int field = 3; field < 22; ++field) {
    pos = text.find(' ', pos);
    if (pos == std::string::npos)
      return {};
    ++pos;
  }
  return text.substr(pos, text.find(' ', pos) - pos);
}

bool IsSafeDeviceName(const std::string& name) {
  // Linux device names hold at most 15 characters, and a leading dash could be read as an option.
  if (name.empty() || name.size() > 15 || name[0] == '-')
    return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool IsIpAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool IsServerAddress(const std::string& text) {
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1)
    // 0/8 (this network), 127/8 (loopback), 224/4 (multicast), 240/4
    // (reserved, and the broadcast address).
    return a[0] != 0 && a[0] != 127 && a[0] < 224;
  if (inet_pton(AF_INET6, text.c_str(), a) != 1)
    return false;
  static const unsigned char kZero[16] = {};
  const bool firstTenZero = std::memcmp(a, kZero, 10) == 0;
  // ::/96 (unspecified, loopback, the old IPv4-compatible form), ::ffff:0:0/96
  // (IPv4-mapped), ff00::/8 (multicast).
  if (firstTenZero && ((a[10] == 0 && a[11] == 0) || (a[10] == 0xff && a[11] == 0xff)))
    return false;
  return a[0] != 0xff;
}

bool RunIp(const std::vector<std::string>& args) {
  std::vector<std::string> all = {access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all, {}, kIpTime, 4096).Succeeded();
}

} // namespace vpnd
