/*
 * Carries the socket side of a caller's conversation: request bytes in, reply lines out, and an
 * orderly end. ReadRequest feeds received bytes to a request reader until that reader is complete
 * or bad, while Caller::Send writes replies and remembers a lost caller in m_gone. Sends and
 * receives do not block; poll supplies the bounded waits. RefuseConnection ties the pieces
 * together for a caller that is turned away: note, end reply, drain, close.
 */
#include "CallerConnection.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vpnd {

namespace {

// A budget for the whole request: ReadRequest fixes its deadline once, so a caller that trickles
// bytes gains no time.
constexpr auto kRequestTime = std::chrono::seconds(30);

} // namespace

Caller::~Caller() {
  close(m_fd);
}

// The 2 s limit applies to each wait for room, so progress starts it afresh. Once m_gone is set,
// later calls return at once and a lost caller costs no further waits.
void Caller::Send(const std::string& line) {
  if (m_gone)
    return;
  std::string_view rest = line;
  while (!rest.empty()) {
    pollfd p = {m_fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) <= 0) {
      m_gone = true;
      return;
    }
    // A short write is normal here: if 4096 of 10000 bytes are taken, the remaining 5904 go round
    // the loop again. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = send(m_fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0) {
      m_gone = true;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Caller::Note(const std::string& text) {
  Send(engine::ReplyLine(engine::ServiceReply::Kind::Note, text));
}

void Caller::Log(std::string_view text) {
  Send(engine::ReplyLine(engine::ServiceReply::Kind::Log, text));
}

bool Caller::ReadStop() {
  char buffer[256];
  ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return false;
  // An orderly end (0) and a real error are both recorded as the end of reading, and both still
  // count as a stop.
  if (n <= 0)
    m_readEnded = true;
  return true;
}

bool ReadRequest(Caller& caller, int shutdownFd, engine::RequestReader& reader, std::string* error) {
  auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  char buffer[16384];
  while (reader.GetStatus() == engine::RequestReader::Status::NeedMore) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "the request did not arrive within " + std::to_string(kRequestTime.count()) + " s";
      return false;
    }
    pollfd fds[2] = {{caller.Fd(), POLLIN, 0}, {shutdownFd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      *error = std::strerror(errno);
      return false;
    }
    // Looked at before the caller's data, so a stopping service wins when both are ready.
    if (fds[1].revents) {
      *error = "the service is stopping";
      return false;
    }
    if (!fds[0].revents)
      continue;
    ssize_t n = recv(caller.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (n <= 0) {
      *error = "the connection ended before the request was complete";
      return false;
    }
    reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    std::memset(buffer, 0, static_cast<size_t>(n));
  }
  if (reader.GetStatus() == engine::RequestReader::Status::Bad) {
    *error = "bad request: " + reader.Error();
    return false;
  }
  return true;
}

std::string DescribeCaller(const PeerIdentity& peer) {
  return UserName(peer.uid) + " (uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) + ")";
}

void DrainBeforeClose(int fd, std::chrono::milliseconds wait) {
  // A socket closed with unread data resets the connection: the caller
  // would lose the answer. What it sends is read (and dropped) until it
  // closes its end, up to a bound and a time.
  constexpr std::size_t kMaxDrained = engine::kMaxProfileSize + 64 * 1024;
  // Threads that wait so are bounded apart from the callers' places (a
  // refused caller holds none): past the bound only what is there is read.
  static std::atomic<int> waiting{0};
  constexpr int kMaxWaiting = 32;
  struct Count {
    bool counted;
    // Adds first and checks the old value, so two threads cannot share the last place. With 32
    // waiting, the next one gets 32 back, is not counted and takes its 1 off again.
    explicit Count(bool want) : counted(want && waiting.fetch_add(1) < kMaxWaiting) {
      if (want && !counted)
        waiting.fetch_sub(1);
    }
    ~Count() {
      if (counted)
        waiting.fetch_sub(1);
    }
  } count(wait.count() > 0);
  if (!count.counted)
    wait = std::chrono::milliseconds(0);
  // Tells the caller that the answer is complete, so one that reads to the end can close its side
  // and let the loop below finish early.
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t drained = 0;
  char buffer[16384];
  while (drained < kMaxDrained) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR))
      return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return;
  }
}

// Takes over fd: the local Caller closes it on return, after the drain, so the code calling this
// must not close it again.
void RefuseConnection(int fd, int code, const std::string& note, const std::string& text,
                      std::chrono::milliseconds wait) {
  Caller caller(fd);
  if (!note.empty())
    caller.Note(note);
  caller.Send(engine::EndReply(code, text));
  DrainBeforeClose(fd, wait);
}

} // namespace vpnd
