/*
 * Answers one-line requests over a Unix domain socket, using one thread that polls a wake pipe,
 * the listening socket and the open connections. Start binds the socket and launches that thread,
 * which accepts, reads, writes and calls the handlers. Send and Finish may come from other
 * threads: they change a connection under m_mutex, then write to the wake pipe so the loop sees
 * the change. A connection to be dropped is first marked dead, and the loop closes it on its next
 * pass. Stop joins the thread before it closes what is left.
 */
#include "platform/ControlServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Fails for a path that would not fit with its terminator. On Linux sun_path has 108 bytes, so 107
// characters is the longest path accepted.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

} // namespace

// State of one caller, guarded by m_mutex once it is in m_connections. The part of out before
// outDone has been sent already, the rest is still queued.
struct ControlServer::Connection {
  int fd = -1;
  std::string in;
  std::string out;
  size_t outDone = 0;
  bool requested = false;
  // The caller shut its side: nothing more to read.
  bool readEnded = false;
  // Set by Finish: no more text is accepted, and the connection closes once the queue is sent.
  bool finishing = false;
  // To be closed by the server's thread at its next turn.
  bool dead = false;
  SteadyClock::time_point accepted;
};

ControlServer::ControlServer() = default;

ControlServer::~ControlServer() {
  Stop();
}

// On failure nothing stays running and m_listenFd stays negative, so IsRunning reports false and
// Stop does nothing.
bool ControlServer::Start(const std::string& path, RequestHandler onRequest, GoneHandler onGone, std::string* error,
                          const Limits& limits) {
  Stop();
  sockaddr_un address;
  if (!MakeAddress(path, address)) {
    if (error)
      *error = "socket path too long or empty: " + path;
    return false;
  }
  // Only a socket may be replaced: a stale one from a run that ended without
  // cleaning up (the single-instance lock says no other run is alive).
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (error)
        *error = path + ": exists and is not a socket";
      return false;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error)
      *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  // bind creates the socket file with the umask applied, so 077 keeps group and others out from
  // the first moment. The umask belongs to the whole process, hence it is put back at once.
  mode_t old = umask(077);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old);
  if (bound != 0 || listen(fd, 16) != 0) {
    if (error)
      *error = path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error)
      *error = std::string("pipe: ") + strerror(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  // All of this must be set before the thread starts, because Run reads it straight away.
  m_path = path;
  m_onRequest = std::move(onRequest);
  m_onGone = std::move(onGone);
  m_limits = limits;
  m_stopping = false;
  m_listenFd = fd;
  m_thread = std::thread([this] { Run(); });
  return true;
}

bool ControlServer::IsRunning() const {
  return m_listenFd >= 0;
}

// Joins the server's thread, so a handler, which runs on that thread, must not call it.
// Connections still open here are closed without a call to the gone handler.
void ControlServer::Stop() {
  if (m_listenFd < 0)
    return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  Wake();
  if (m_thread.joinable())
    m_thread.join();
  // The thread has ended by now, so no poll can be using these descriptors when they are closed.
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& [id, c] : m_connections)
    close(c->fd);
  m_connections.clear();
  close(m_listenFd);
  close(m_wakePipe[0]);
  close(m_wakePipe[1]);
  m_listenFd = -1;
  m_wakePipe[0] = m_wakePipe[1] = -1;
  unlink(m_path.c_str());
}

void ControlServer::Wake() {
  if (write(m_wakePipe[1], "x", 1) < 0) {
    // Full: the thread is woken anyway.
  }
}

// Queues text for the server's thread to write. False means the id is unknown, dead or finishing;
// true does not promise delivery, as a connection over its queue limit is dropped here and still
// gives true.
bool ControlServer::Send(Id id, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second->dead || it->second->finishing)
      return false;
    Connection& c = *it->second;
    // Counts unsent bytes only: with 1000 in out, 600 of them sent, and 200 to add, the sum is 400
    // + 200 = 600.
    if (c.out.size() - c.outDone + text.size() > m_limits.maxQueued) {
      // It does not read what it asked for: it goes, the server does not wait.
      c.dead = true;
    } else {
      if (c.outDone > 0) {
        c.out.erase(0, c.outDone);
        c.outDone = 0;
      }
      c.out.append(text);
    }
  }
  Wake();
  return true;
}

void ControlServer::Finish(Id id) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(id);
    if (it == m_connections.end())
      return;
    it->second->finishing = true;
  }
  Wake();
}

size_t ControlServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size();
}

// Takes callers until accept4 fails, which on this non-blocking socket is normally because none is
// waiting.
void ControlServer::Accept() {
  for (;;) {
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return;
    // Only processes of our own user may talk to us.
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool sameUser = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!sameUser || m_connections.size() >= m_limits.maxConnections) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->accepted = SteadyClock::now();
    // Ids count up and are not reused, so a late Send for a closed connection finds nothing
    // instead of reaching a newer caller.
    m_connections.emplace(m_nextId++, std::move(c));
  }
}

// Returns true when the connection should be dropped. A completed line goes to request and sets
// c.requested; reading then goes on until the socket is empty or ended.
bool ControlServer::ReadFrom(Connection& c, std::string* request) {
  char buffer[1024];
  for (;;) {
    ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0) {
      c.readEnded = true;
      // Without a request there is nothing to answer.
      return !c.requested;
    }
    if (c.requested)
      continue; // one request a connection: the rest is not looked at
    c.in.append(buffer, static_cast<size_t>(n));
    const size_t end = c.in.find('\n');
    if (end == std::string::npos) {
      // The limit includes the newline. With maxLine 8, seven characters and a newline pass (7 + 1
      // is not above 8), while eight bytes without a newline can no longer fit.
      if (c.in.size() >= m_limits.maxLine)
        return true;
      continue;
    }
    if (end + 1 > m_limits.maxLine)
      return true;
    std::string line = c.in.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    c.in.clear();
    c.in.shrink_to_fit();
    c.requested = true;
    *request = std::move(line);
  }
}

// Returns true when the connection should be closed: on a real error, or when the queue is empty
// and Finish was called. A full socket gives false and keeps outDone, so the next POLLOUT resumes
// there.
bool ControlServer::WriteTo(Connection& c) {
  while (c.outDone < c.out.size()) {
    // MSG_NOSIGNAL turns a vanished reader into an error return instead of a SIGPIPE.
    ssize_t n = send(c.fd, c.out.data() + c.outDone, c.out.size() - c.outDone, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno != EAGAIN && errno != EWOULDBLOCK;
    c.outDone += static_cast<size_t>(n);
  }
  c.out.clear();
  c.outDone = 0;
  return c.finishing;
}

void ControlServer::Run() {
  std::vector<pollfd> fds;
  std::vector<Id> ids;
  for (;;) {
    std::vector<Id> gone;
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping)
        return;
      fds.clear();
      ids.clear();
      fds.push_back({m_wakePipe[0], POLLIN, 0});
      fds.push_back({m_listenFd, POLLIN, 0});
      const auto now = SteadyClock::now();
      // While the thread runs, connections are erased only here; elsewhere they are just marked
      // dead. This keeps ids and descriptors valid for the whole poll turn.
      for (auto it = m_connections.begin(); it != m_connections.end();) {
        Connection& c = *it->second;
        if (!c.dead && !c.requested &&
            now - c.accepted > std::chrono::milliseconds(m_limits.requestTimeoutMs))
          c.dead = true;
        if (!c.dead && c.finishing && c.outDone >= c.out.size())
          c.dead = true;
        if (c.dead) {
          close(c.fd);
          // The gone handler hears only of connections whose request line was complete.
          if (c.requested)
            gone.push_back(it->first);
          it = m_connections.erase(it);
          continue;
        }
        if (!c.requested)
          timeoutMs = timeoutMs < 0 ? m_limits.requestTimeoutMs : std::min(timeoutMs, m_limits.requestTimeoutMs);
        short events = 0;
        if (!c.readEnded)
          events |= POLLIN;
        if (c.outDone < c.out.size())
          events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        ids.push_back(it->first);
        ++it;
      }
    }
    // Handlers run without the lock, since Send and Finish take m_mutex themselves and would
    // deadlock.
    for (Id id : gone)
      if (m_onGone)
        m_onGone(id);
    // The handlers may have changed connections, so the poll list is built again before waiting.
    if (!gone.empty())
      continue;

    // The age test above is a strict comparison, so the extra 10 ms lets the limit really pass
    // before the loop looks again.
    int r = poll(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs + 10);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return;
    // Emptied before the next pass takes the lock: a change announced by these bytes is seen
    // there, and a later one writes a new byte.
    if (fds[0].revents) {
      char drain[64];
      while (read(m_wakePipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN)
      Accept();

    std::vector<std::pair<Id, std::string>> requests;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The first two entries are the wake pipe and the listening socket, so fds[2] belongs to
      // ids[0]. Connections accepted just now are not in the list and wait for the next turn.
      for (size_t i = 2; i < fds.size(); ++i) {
        auto it = m_connections.find(ids[i - 2]);
        if (it == m_connections.end())
          continue;
        Connection& c = *it->second;
        const short revents = fds[i].revents;
        if (revents & POLLIN) {
          std::string request;
          const bool hadRequest = c.requested;
          if (ReadFrom(c, &request))
            c.dead = true;
          else if (!hadRequest && c.requested)
            requests.emplace_back(it->first, std::move(request));
        }
        if (!c.dead && (revents & POLLOUT) && WriteTo(c))
          c.dead = true;
        if (revents & (POLLERR | POLLNVAL))
          c.dead = true;
        // Both sides shut: the caller is gone, though it may have left a
        // request to read first.
        if ((revents & POLLHUP) && !(revents & POLLIN))
          c.dead = true;
      }
    }
    // Collected under the lock but delivered after it, so a handler can answer at once with Send
    // and Finish.
    for (auto& [id, line] : requests)
      if (m_onRequest)
        m_onRequest(id, std::move(line));
  }
}

// Returns a connected blocking descriptor that the caller must close, or -1 on any failure.
int ConnectControlSocket(const std::string& path) {
  sockaddr_un address;
  if (!MakeAddress(path, address))
    return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace platform
