/*
 * Passes commands between processes of one user over a Unix stream socket. The client sends a
 * topic and a command, each ended by a newline, and gets 1 or 0 back. Start binds the socket and
 * starts a thread in Run, which serves one client at a time and calls the handler itself. Stop
 * wakes that thread through a pipe and joins it before closing anything. The members need no lock
 * because they are written before the thread starts and after it was joined.
 */
#include "platform/LocalCommand.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr size_t kMaxRequest = 4096;

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The ending null must fit as well: with Linux's 108 byte sun_path, 107 characters pass and 108
  // are refused, which agrees with MaxLocalSocketPath.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads until two line ends arrived, the peer closed, or time ran out.
bool ReadRequest(int fd, std::string& request, int timeoutMs) {
  // Fixed once for the whole request, so a client that sends a byte now and then can't stretch the
  // time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[512];
  while (std::count(request.begin(), request.end(), '\n') < 2) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // A peer that closes before its second newline gave no complete request.
    if (n <= 0)
      return false;
    request.append(buffer, static_cast<size_t>(n));
    if (request.size() > kMaxRequest)
      return false;
  }
  return true;
}

// Gives up silently when the peer is gone, which MSG_NOSIGNAL turns into an error instead of a
// SIGPIPE.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

} // namespace

size_t MaxLocalSocketPath() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

LocalCommandServer::~LocalCommandServer() {
  Stop();
}

bool LocalCommandServer::Start(const std::string& path, Handler handler, std::string* error) {
  Stop();
  sockaddr_un address;
  if (!MakeAddress(path, address)) {
    if (error)
      *error = "socket path too long or empty: " + path;
    return false;
  }
  // Only a socket may be replaced: it is a stale one from a run that ended
  // without cleaning up (the single-instance lock says no other run is alive).
  struct stat st;
  // lstat looks at the path itself, so a symbolic link is refused even when it leads to a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (error)
        *error = path + ": exists and is not a socket";
      return false;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error)
      *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  // bind makes the file with the umask applied: 0777 without 077 is 0700, for the owner only. The
  // umask belongs to the whole process, so it is put back at once.
  mode_t old = umask(077);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old);
  if (bound != 0 || listen(fd, 8) != 0) {
    if (error)
      *error = path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  if (pipe2(m_wakePipe, O_CLOEXEC) != 0) {
    if (error)
      *error = std::string("pipe: ") + strerror(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  m_path = path;
  m_handler = std::move(handler);
  // Stop takes this as the sign of a running server, so it is set only after the socket and the
  // pipe exist.
  m_listenFd = fd;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void LocalCommandServer::Stop() {
  if (m_listenFd < 0)
    return;
  if (write(m_wakePipe[1], "x", 1) < 0) {
    // The thread also ends when the pipe closes below.
  }
  // Run polls these descriptors, so they stay open until it has returned. This waits for a request
  // in progress, and it must not be reached from the handler, where the thread would join itself.
  if (m_thread.joinable())
    m_thread.join();
  close(m_listenFd);
  close(m_wakePipe[0]);
  close(m_wakePipe[1]);
  m_listenFd = -1;
  m_wakePipe[0] = m_wakePipe[1] = -1;
  // Remove our socket, but not one a later run put there.
  unlink(m_path.c_str());
}

void LocalCommandServer::Run() {
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR)
      continue;
    // Looked at before the listening socket, so a stop goes ahead of clients still waiting.
    if (r < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      return;
    if (!(fds[0].revents & POLLIN))
      continue;
    int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    // Only processes of our own user may talk to us.
    ucred cred{};
    socklen_t len = sizeof cred;
    bool sameUser = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
    std::string request;
    if (sameUser && ReadRequest(client, request, 2000)) {
      size_t first = request.find('\n');
      std::string topic = request.substr(0, first);
      // For "ui\nshow\n" first is 2 and the next newline is at 7, so the command is the 7 - 2 - 1
      // = 4 characters "show". Text after the second newline is ignored.
      std::string command = request.substr(first + 1, request.find('\n', first + 1) - first - 1);
      bool accepted = m_handler && m_handler(topic, command);
      WriteAll(client, accepted ? "1\n" : "0\n");
    }
    close(client);
  }
}

LocalCommandResult SendLocalCommand(const std::string& path, const std::string& topic, const std::string& command,
                                    int timeoutMs) {
  sockaddr_un address;
  if (!MakeAddress(path, address))
    return LocalCommandResult::NoServer;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return LocalCommandResult::NoServer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return LocalCommandResult::NoServer;
  }
  // Neither part may contain a newline: a topic "a\nb" would arrive as topic a with command b.
  WriteAll(fd, topic + "\n" + command + "\n");
  LocalCommandResult result = LocalCommandResult::NoAnswer;
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // With a timeout of 0 the command is sent but no answer is awaited. NoAnswer therefore doesn't
    // mean that the command wasn't carried out.
    if (left <= 0)
      break;
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR)
      continue;
    if (r > 0) {
      char answer = 0;
      if (read(fd, &answer, 1) == 1)
        result = answer == '1' ? LocalCommandResult::Accepted : LocalCommandResult::Refused;
    }
    break;
  }
  close(fd);
  return result;
}

} // namespace platform
