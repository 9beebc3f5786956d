/*
 * Finds the user's client through its socket in the run-time folder, exchanges bytes with it, and
 * can start the client as a detached child. Connect keeps the first socket that accepts; Send and
 * ReadSome then work on that descriptor until Close sets it back to -1. Start and Ended share the
 * child's process id, so Ended reports on the child that Start made.
 */
#include "ClientLink.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/ControlServer.h"
#include "platform/Folders.h"

namespace ctl {

namespace {

// The client's sockets: "sorvanevpn" and the version, then the user's name,
// in the user's owner-only run-time folder.
std::vector<std::string> ClientSockets(const std::string& version) {
  std::vector<std::string> found;
  const std::string folder = platform::RuntimeFolder();
  if (folder.empty())
    return found;
  const std::string prefix = "sorvanevpn" + version;
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return found;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0)
      continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is left out even when it leads to a
    // socket. The owner must be this process's effective user.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid())
      found.push_back(path);
  }
  closedir(dir);
  return found;
}

} // namespace

struct ClientLink::State {
  int fd = -1;
};

ClientLink::ClientLink() : m_state(std::make_unique<State>()) {}

ClientLink::~ClientLink() {
  Close();
}

bool ClientLink::Connect(const std::string& version) {
  Close();
  for (const std::string& path : ClientSockets(version)) {
    m_state->fd = platform::ConnectControlSocket(path);
    if (m_state->fd >= 0)
      return true;
  }
  return false;
}

bool ClientLink::IsOpen() const {
  return m_state->fd >= 0;
}

bool ClientLink::Send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end this
    // program. send may take only part of the text, so the loop goes on from done.
    const ssize_t n = send(m_state->fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

ClientLink::Read ClientLink::ReadSome(std::string* buffer, int timeoutMs) {
  for (;;) {
    pollfd p{m_state->fd, POLLIN, 0};
    const int r = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return Read::End;
    if (r == 0)
      return Read::TimedOut;
    char chunk[65536];
    const ssize_t n = read(m_state->fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero is the peer's orderly end, a negative value an error; both end the reading.
    if (n <= 0)
      return Read::End;
    buffer->append(chunk, static_cast<size_t>(n));
    return Read::Data;
  }
}

void ClientLink::Close() {
  if (m_state->fd >= 0)
    close(m_state->fd);
  m_state->fd = -1;
}

struct ClientStart::State {
  pid_t pid = -1;
  bool ended = false;
};

ClientStart::ClientStart() : m_state(std::make_unique<State>()) {}
ClientStart::~ClientStart() = default;

// In a session of its own, its output to nowhere.
bool ClientStart::Start(const std::string& program, std::string* error) {
  const pid_t pid = fork();
  if (pid < 0) {
    *error = strerror(errno);
    return false;
  }
  if (pid == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output copied
    // from the parent, which sees the failure only through Ended, as Start returns true once fork
    // worked.
    _exit(127);
  }
  m_state->pid = pid;
  return true;
}

bool ClientStart::Ended() {
  // Once waitpid has collected the child, another call would return -1 and read as still running,
  // so the result is kept.
  if (m_state->ended)
    return true;
  int status = 0;
  m_state->ended = m_state->pid < 0 || waitpid(m_state->pid, &status, WNOHANG) == m_state->pid;
  return m_state->ended;
}

std::string OwnFolder() {
  const std::string self = platform::ExecutablePath();
  // For "/usr/bin/tool" rfind gives 8, so the 9 characters "/usr/bin/" remain. Without a slash,
  // npos + 1 wraps to 0 and the folder is empty.
  return self.substr(0, self.rfind('/') + 1);
}

std::string FindClientProgram(const std::string& folder, const std::string& fromCtl) {
  for (const std::string& candidate : {folder + "SorvaneVPN", folder + fromCtl})
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  return folder + fromCtl;
}

void SleepMs(int ms) {
  usleep(static_cast<useconds_t>(ms) * 1000);
}

} // namespace ctl
