/*
 * Both ends of a small protocol on a Unix stream socket, by which a root process has one fixed
 * file rewritten, created or removed. The client sends a verb, with a byte count and content where
 * needed, and waits for one line, "OK" or "ERROR" with a reason. The serving end checks the peer,
 * reads until the parser finds the request whole or wrong, makes the change and answers. The
 * request carries no path: the target is set on the serving side.
 */
#include "dns/ResolverHelper.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "dns/DnsControl.h"

namespace vpnd {

namespace {

constexpr std::size_t kMaxContent = 1 << 20;
constexpr int kTimeoutMs = 10000;

// Reads until pred says the bytes are whole, the peer closes or time runs out.
template <typename Done>
bool ReadUntil(int fd, std::string* bytes, std::size_t limit, Done done) {
  // One deadline for the whole exchange, so a peer that sends a byte at a time cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  char buffer[8192];
  while (!done(*bytes)) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0)
      return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes->append(buffer, static_cast<std::size_t>(n));
    // Tested before done sees the new bytes, so input over the limit fails even if it would have
    // been whole.
    if (bytes->size() > limit)
      return false;
  }
  return true;
}

// send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    // A descriptor that is no socket, a pipe for example, gets the same bytes through write.
    if (n < 0 && errno == ENOTSOCK)
      n = write(fd, text.data(), text.size());
    if (n <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The client stops at the first newline, so one inside a message would cut the answer there. With
// 300 bytes at most, "ERROR " and the newline make 307, within the client's limit of 512.
std::string Printable(std::string text) {
  for (char& c : text)
    if (c < 0x20 || c == 0x7f)
      c = '?';
  return text.substr(0, 300);
}

} // namespace

// The byte count marks the end of the content, so the sender can keep its side open for the
// answer. Content "a\nb\n" goes out as "WRITE 4", a newline and those four bytes.
std::string FormatResolverRequest(const ResolverRequest& request) {
  switch (request.kind) {
  case ResolverRequest::Kind::Remove:
    return "REMOVE\n";
  case ResolverRequest::Kind::Create:
    return "CREATE " + std::to_string(request.content.size()) + "\n" + request.content;
  case ResolverRequest::Kind::Write:
    break;
  }
  return "WRITE " + std::to_string(request.content.size()) + "\n" + request.content;
}

// Run again on all bytes so far after each read. False means the request can never become valid;
// true with complete unset means more bytes are needed. The request is filled in only once it is
// whole.
bool ParseResolverRequest(std::string_view input, ResolverRequest* request, bool* complete, std::string* error) {
  *complete = false;
  std::size_t end = input.find('\n');
  if (end == std::string_view::npos) {
    // The longest valid line, "CREATE 1048576", has 14 bytes, so waiting further for a newline is
    // pointless.
    if (input.size() > 32) {
      *error = "the request line is too long";
      return false;
    }
    return true;
  }
  std::string_view line = input.substr(0, end);
  std::string_view rest = input.substr(end + 1);
  if (line == "REMOVE") {
    if (!rest.empty()) {
      *error = "bytes after REMOVE";
      return false;
    }
    request->kind = ResolverRequest::Kind::Remove;
    request->content.clear();
    *complete = true;
    return true;
  }
  std::size_t space = line.find(' ');
  std::string_view verb = line.substr(0, space);
  if (space == std::string_view::npos || (verb != "WRITE" && verb != "CREATE")) {
    *error = "unknown request";
    return false;
  }
  std::string_view digits = line.substr(space + 1);
  // Seven digits are enough for 1048576 and cannot overflow size. "0" is allowed, for an empty
  // file, but "04" is not, so each length has one spelling.
  if (digits.empty() || digits.size() > 7 || (digits.size() > 1 && digits[0] == '0')) {
    *error = "bad length";
    return false;
  }
  std::size_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      *error = "bad length";
      return false;
    }
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  if (size > kMaxContent) {
    *error = "the content is larger than 1 MiB";
    return false;
  }
  if (rest.size() < size)
    return true;
  if (rest.size() > size) {
    *error = "bytes after the content";
    return false;
  }
  request->kind = verb == "WRITE" ? ResolverRequest::Kind::Write : ResolverRequest::Kind::Create;
  request->content.assign(rest);
  *complete = true;
  return true;
}

int ServeResolverRequest(int fd, const std::string& path) {
  ucred peer = {};
  socklen_t length = sizeof peer;
  // The kernel supplies the peer's user, not the client. On a descriptor that is no socket the
  // call fails, and the request is refused.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
    SendAll(fd, "ERROR only root may ask\n");
    return 1;
  }
  std::string bytes, error;
  ResolverRequest request;
  bool complete = false, bad = false;
  // The extra 32 bytes leave room for the request line on top of the largest content.
  bool read = ReadUntil(fd, &bytes, kMaxContent + 32, [&](const std::string& b) {
    bad = !ParseResolverRequest(b, &request, &complete, &error);
    return bad || complete;
  });
  // ReadUntil also returns true when the parser stopped it on a malformed request, so bad has to
  // be tested on its own.
  if (bad || !read || !complete) {
    SendAll(fd, "ERROR " + (bad ? error : std::string("the request did not arrive whole")) + "\n");
    return 1;
  }
  bool ok = true;
  if (request.kind == ResolverRequest::Kind::Remove) {
    ok = unlink(path.c_str()) == 0;
    if (!ok)
      error = "cannot remove " + path + ": " + std::strerror(errno);
  } else {
    // Only CREATE may make a missing file.
    ok = WriteInPlace(path, request.content, request.kind == ResolverRequest::Kind::Create, &error);
  }
  SendAll(fd, ok ? std::string("OK\n") : "ERROR " + Printable(error) + "\n");
  return ok ? 0 : 1;
}

int RunResolverHelper() {
  // Every user's resolver reads what is made.
  umask(022);
  // Descriptor 0 has to be the connected socket itself, since the request, the peer check and the
  // answer all use it. One request is served per run.
  return ServeResolverRequest(0, kResolverHelperTarget);
}

bool AskResolverHelper(const std::string& socketPath, const ResolverRequest& request, std::string* error) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, because the terminating zero copied below needs a byte of its
  // own.
  if (socketPath.size() >= sizeof address.sun_path) {
    *error = "the helper's socket path is too long";
    return false;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot reach the resolver file's helper " + socketPath + ": " + std::strerror(errno);
    if (fd >= 0)
      close(fd);
    return false;
  }
  std::string answer;
  bool sent = SendAll(fd, FormatResolverRequest(request));
  bool got = sent && ReadUntil(fd, &answer, 512, [](const std::string& b) { return b.find('\n') != std::string::npos; });
  close(fd);
  if (!got) {
    *error = "the resolver file's helper did not answer";
    return false;
  }
  // ReadUntil succeeded, so there is a newline to find; whatever follows it is dropped.
  answer.resize(answer.find('\n'));
  if (answer == "OK")
    return true;
  *error = "the resolver file's helper: " + Printable(answer.rfind("ERROR ", 0) == 0 ? answer.substr(6) : answer);
  return false;
}

} // namespace vpnd
