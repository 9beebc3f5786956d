/*
 * Decides whether the process at the other end of a Unix socket may use the VPN service.
 * ReadPeerIdentity takes the caller's ids from the kernel, and Authorize judges them in a fixed
 * order: root passes at once, then pkcheck asks polkit if the mode calls for it, then group
 * membership counts. A yes or no from polkit is final; in Auto mode a failure to ask moves on to
 * the group. Nothing is remembered between calls.
 */
#include "Authorizer.h"

#include "TunnelRecords.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vpnd {

// On false, peer may already hold pid, uid and gid while its groups are still empty, so use it
// only after true.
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
  for (int attempt = 0; attempt < 2; ++attempt) {
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      peer->groups = std::move(groups);
      return true;
    }
    if (errno != ERANGE)
      break;
    // On ERANGE the kernel has put the needed size into length. With 100 groups the first try
    // offers 256 bytes and gets 400 back, so the second has room for 101 entries.
    groups.resize(length / sizeof(gid_t) + 1);
  }
  *error = std::string("SO_PEERGROUPS: ") + std::strerror(errno);
  return false;
}

// The primary gid is compared separately because the supplementary list need not contain it.
bool InGroup(const PeerIdentity& peer, gid_t group) {
  return peer.gid == group || std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

// An entry too long for the buffer counts as unknown too, so the result is text for messages, not
// a key for lookups.
std::string UserName(uid_t uid) {
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

namespace {

// pkcheck as a child with an argument vector: 0 allowed, anything else not.
// Its first line on stderr tells a failure to ask from a "no".
int RunPkcheck(const std::string& pkcheck, const std::string& systemBus, const PeerIdentity& peer, std::string* error) {
  // The start time ties the pid to one process: if the pid is reused, pid and start time no longer
  // match.
  std::string start = ProcessStartTime(peer.pid);
  if (start.empty()) {
    *error = "the caller's process is gone";
    return -1;
  }
  std::string process = std::to_string(peer.pid) + "," + start + "," + std::to_string(peer.uid);
  std::vector<std::string> args = {pkcheck,     "--action-id", kPolkitAction,
                                   "--process", process,       "--allow-user-interaction"};
  // The pointers lead into args, which must not change until execve. All of this is built before
  // fork, since the child of a threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + systemBus;
  char* envp[] = {path, bus.data(), nullptr};
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    if (devNull >= 0)
      close(devNull);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (devNull >= 0) {
      dup2(devNull, 0);
      dup2(devNull, 1);
    }
    // dup2 leaves the copy without close-on-exec, so stderr survives execve while the pipe's own
    // ends close.
    dup2(errors[1], 2);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  if (devNull >= 0)
    close(devNull);
  // While the parent held this end open, the read loop below would never see the end of the
  // output.
  close(errors[1]);
  if (pid < 0) {
    close(errors[0]);
    *error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  std::string text;
  char buffer[512];
  ssize_t n;
  // Reads on past the 4096 byte cap and drops the rest, so pkcheck cannot block on a full pipe.
  // This lasts as long as pkcheck does, which may be waiting for the user to authenticate.
  while ((n = read(errors[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0 && text.size() < 4096)
      text.append(buffer, static_cast<size_t>(n));
  close(errors[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *error = text.substr(0, text.find('\n'));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A failed execve exits 127 and writes nothing; a 127 with text came from pkcheck itself and
  // keeps its message.
  if (code == 127 && error->empty())
    *error = "cannot run " + pkcheck;
  return code;
}

// pkcheck could not reach polkit (no daemon, no bus), as opposed to an answer.
bool FailedToAsk(int code, const std::string& error) {
  return code < 0 || code == 126 || code == 127 || error.rfind("Error", 0) == 0;
}

bool PolkitAvailable(const AuthorizeConfig& config) {
  struct stat st;
  return access(config.pkcheck.c_str(), X_OK) == 0 && stat(config.systemBus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

AuthorizeResult Authorize(const PeerIdentity& peer, const AuthorizeConfig& config) {
  std::string who = UserName(peer.uid);
  if (peer.uid == 0)
    return {true, "the caller is root"};
  // Polkit mode skips the availability test: a missing pkcheck then ends as code 127 and a
  // refusal, not as a switch to the group.
  bool polkit = config.mode == AuthorizeMode::Polkit || (config.mode == AuthorizeMode::Auto && PolkitAvailable(config));
  std::string polkitNote;
  if (polkit) {
    std::string error;
    int code = RunPkcheck(config.pkcheck, config.systemBus, peer, &error);
    if (code == 0)
      return {true, "polkit allows " + who + " the action " + kPolkitAction};
    if (!FailedToAsk(code, error))
      return {false, "polkit does not allow " + who + " the action " + std::string(kPolkitAction) +
                         " (an administrator must allow it, or the user must be in the active local session)"};
    // Only a deliberate choice of polkit fails closed; auto falls back to the group.
    if (config.mode == AuthorizeMode::Polkit)
      return {false, "cannot ask polkit about " + who + ": " + error};
    polkitNote = " (polkit could not be asked: " + error + ")";
  }
  group entry;
  group* found = nullptr;
  // Big groups list many members: grow the buffer until the entry fits.
  std::vector<char> buffer(16384);
  int status;
  // The buffer grows from 16 KiB by fours to at most 16 MiB, five steps. An entry that still does
  // not fit is refused below like a missing group.
  while ((status = getgrnam_r(config.group.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 4);
  if (status != 0 || !found)
    return {false, "the group " + config.group +
                       " does not exist, so only root may use the VPN service "
                       "(create it: sudo groupadd " +
                       config.group + ")" + polkitNote};
  // Compares the groups the process held when it connected, not the member list just read, which
  // is why a newly added user must log in again.
  if (InGroup(peer, found->gr_gid))
    return {true, who + " is a member of the group " + config.group + polkitNote};
  return {false, who + " is not a member of the group " + config.group + " (add the user: sudo usermod -aG " +
                     config.group + " " + who + ", then log in again)" + polkitNote};
}

} // namespace vpnd
