#include "callers/Authorizer.h"

#include "ProgramRun.h"
#include "ServiceShared.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vpnd {

PeerIdentity::PeerIdentity(PeerIdentity&& other) noexcept
    : pid(other.pid), uid(other.uid), gid(other.gid), groups(std::move(other.groups)),
      startTime(std::move(other.startTime)), pidFd(other.pidFd) {
  // The source must give up its pidfd, or both destructors would close the same number, which may
  // by then belong to another open file.
  other.pidFd = -1;
}

PeerIdentity& PeerIdentity::operator=(PeerIdentity&& other) noexcept {
  if (this != &other) {
    if (pidFd >= 0)
      close(pidFd);
    pid = other.pid;
    uid = other.uid;
    gid = other.gid;
    groups = std::move(other.groups);
    startTime = std::move(other.startTime);
    pidFd = other.pidFd;
    other.pidFd = -1;
  }
  return *this;
}

PeerIdentity::~PeerIdentity() {
  if (pidFd >= 0)
    close(pidFd);
}

namespace {

// Older headers lack it; older kernels answer ENOPROTOOPT.
constexpr int kSoPeerPidFd = 77;

// A pidfd becomes readable when its process ends, and the zero timeout makes this a look without
// waiting. A poll error is nonzero too, so it counts as ended.
bool PidFdExited(int pidFd) {
  pollfd p = {pidFd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

} // namespace

bool ReadPeerIdentity(int fd, PeerIdentity* peer, std::string* error) {
  ucred cred = {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    *error = std::string("SO_PEERCRED: ") + std::strerror(errno);
    return false;
  }
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  std::vector<gid_t> groups(64);
  bool haveGroups = false;
  // The first try has room for 64 groups. On ERANGE the kernel puts the needed size in bytes into
  // length: 100 groups of 4 bytes give 400, so the second try gets 101 entries. A list that still
  // does not fit makes the whole read fail.
  for (int attempt = 0; attempt < 2 && !haveGroups; ++attempt) {
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      peer->groups = std::move(groups);
      haveGroups = true;
    } else if (errno == ERANGE) {
      groups.resize(length / sizeof(gid_t) + 1);
    } else {
      break;
    }
  }
  if (!haveGroups) {
    *error = std::string("SO_PEERGROUPS: ") + std::strerror(errno);
    return false;
  }
  int pidFd = -1;
  length = sizeof pidFd;
  if (getsockopt(fd, SOL_SOCKET, kSoPeerPidFd, &pidFd, &length) == 0 && pidFd >= 0) {
    if (peer->pidFd >= 0)
      close(peer->pidFd);
    peer->pidFd = pidFd;
  }
  // The start time belongs to the caller only if the caller still ran after
  // it was read: with a pidfd that is certain, without one the pid could
  // have been given again only in the moment since connect().
  peer->startTime = ProcessStartTime(peer->pid);
  if (peer->startTime.empty() || (peer->pidFd >= 0 && PidFdExited(peer->pidFd))) {
    *error = "the process that connected has already ended";
    return false;
  }
  return true;
}

bool CallerStillThere(const PeerIdentity& peer) {
  if (peer.pidFd >= 0)
    return !PidFdExited(peer.pidFd);
  // A zombie has ended: only its parent is left to hear of it.
  std::ifstream stat("/proc/" + std::to_string(peer.pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The process name may itself hold spaces and parentheses, so the last one closes it and the
  // state letter stands two characters on: in "77 (a) b) Z 1" that is Z. For a process that is
  // gone the text is empty and no parenthesis is found.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z')
    return false;
  return !peer.startTime.empty() && ProcessStartTime(peer.pid) == peer.startTime;
}

bool InGroup(const PeerIdentity& peer, gid_t group) {
  return peer.gid == group || std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

bool AccountInGroup(uid_t uid, gid_t group) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || found->pw_uid != uid)
    return false;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::find(groups.begin(), groups.end(), group) != groups.end();
    }
    groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                   : groups.size() * 2);
  }
  return false;
}

bool IsAdministratorAccount(uid_t uid, const AuthorizeConfig& config) {
  if (uid == 0)
    return true;
  for (const std::string& name : config.administratorGroups) {
    group entry;
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        AccountInGroup(uid, found->gr_gid))
      return true;
  }
  return false;
}

std::string UserName(uid_t uid) {
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

namespace {

// pkcheck about the process as identified at accept: 0 allowed, anything
// else not. Its first line of output tells a failure to ask from a "no".
int RunPkcheck(const AuthorizeConfig& config, const PeerIdentity& peer, int cancelFd, const char* action,
               std::string* error) {
  // pkcheck takes the process as pid, start time and uid joined by commas, such as
  // 4321,98765,1000; a later process given the same pid has another start time.
  std::string process = std::to_string(peer.pid) + "," + peer.startTime + "," + std::to_string(peer.uid);
  ProgramRun run = RunProgram({config.pkcheck, "--action-id", action, "--process", process,
                               "--allow-user-interaction"},
                              {}, config.pkcheckTime, 4096, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + config.systemBus},
                              cancelFd);
  *error = run.output.substr(0, run.output.find('\n'));
  if (run.timedOut) {
    *error = "polkit gave no answer within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config.pkcheckTime).count()) + " s";
    return -1;
  }
  if (run.cancelled) {
    *error = "the service is stopping";
    return -1;
  }
  if (!run.ran && error->empty())
    *error = "cannot run " + config.pkcheck;
  return run.ran ? run.status : -1;
}

// pkcheck could not reach polkit (no daemon, no bus), as opposed to an answer.
bool FailedToAsk(int code, const std::string& error) {
  // Both kinds refuse the caller and differ only in the message. Even status 0 counts as a failure
  // to ask when the first output line starts with "Error".
  return code < 0 || code == 126 || code == 127 || error.rfind("Error", 0) == 0;
}

bool PolkitAvailable(const AuthorizeConfig& config) {
  struct stat st;
  // Only the program and the bus socket are looked at. A polkit that is installed but does not
  // answer therefore leads to refusals, not to the group check.
  return access(config.pkcheck.c_str(), X_OK) == 0 && stat(config.systemBus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

AuthorizeMode ResolveAuthority(const AuthorizeConfig& config) {
  if (config.mode != AuthorizeMode::Auto)
    return config.mode;
  return PolkitAvailable(config) ? AuthorizeMode::Polkit : AuthorizeMode::Group;
}

AuthorizeResult Authorize(const PeerIdentity& peer, const AuthorizeConfig& config, int cancelFd, const char* action) {
  std::string who = UserName(peer.uid);
  if (peer.uid == 0)
    return {true, "the caller is root"};
  if (ResolveAuthority(config) == AuthorizeMode::Polkit) {
    if (!CallerStillThere(peer))
      return {false, "the process that connected ended before polkit could be asked about " + who};
    std::string error;
    int code = RunPkcheck(config, peer, cancelFd, action, &error);
    if (FailedToAsk(code, error))
      return {false, "cannot ask polkit about " + who + " (" + error + "), and polkit decides on this machine"};
    if (code != 0)
      return {false, "polkit does not allow " + who + " the action " + std::string(action) +
                         (action == std::string(kPolkitAction)
                              ? " (an administrator must allow it, or the user must be in the active local session)"
                              : " (it needs an administrator)")};
    // The yes was for that process: it must be the one still at the other end.
    if (!CallerStillThere(peer))
      return {false, "the process that connected ended while polkit was asked about " + who};
    return {true, "polkit allows " + who + " the action " + action};
  }
  // Without polkit nobody is asked for an administrator's password: what is
  // an administrator's (the whole machine's traffic) is root's alone.
  if (action != std::string(kPolkitAction))
    return {false, "only an administrator may do this, and without polkit that is root (run it with sudo)"};
  group entry;
  group* found = nullptr;
  // Big groups list many members: grow the buffer until the entry fits.
  std::vector<char> buffer(16384);
  int status;
  while ((status = getgrnam_r(config.group.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 4);
  if (status != 0 || !found)
    return {false, "the group " + config.group +
                       " does not exist, so only root may use the VPN service "
                       "(create it: sudo groupadd " +
                       config.group + ")"};
  // The account database says who is a member, for the uid the kernel
  // gave: a process in a user namespace keeps the groups of the account
  // that made it, under a uid of its own (a subordinate uid, no account).
  if (!AccountInGroup(peer.uid, found->gr_gid))
    return {false, who + " is not a member of the group " + config.group + " (add the user: sudo usermod -aG " +
                       config.group + " " + who + ", then log in again)"};
  if (InGroup(peer, found->gr_gid))
    return {true, who + " is a member of the group " + config.group};
  return {false, who + " is not a member of the group " + config.group + " (add the user: sudo usermod -aG " +
                     config.group + " " + who + ", then log in again)"};
}

} // namespace vpnd
