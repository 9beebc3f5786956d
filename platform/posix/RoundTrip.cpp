#include "platform/RoundTrip.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
};

// -1: no answer in time; -2: the system refuses the ping socket.
long Ping(const sockaddr_storage& address, socklen_t length, Clock::time_point deadline) {
  const bool v6 = address.ss_family == AF_INET6;
  Fd sock;
  sock.fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                   v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP));
  if (sock.fd < 0)
    return -2;
  unsigned char packet[16] = {};
  packet[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO; // type; code 0; the kernel sets the id and the sum
  packet[6] = 0;
  packet[7] = 1; // sequence 1
  memcpy(packet + 8, "sorvane", 7);
  const auto start = Clock::now();
  if (sendto(sock.fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&address), length) < 0)
    return errno == EACCES || errno == EPERM ? -2 : -1;
  for (;;) {
    pollfd wait = {sock.fd, POLLIN, 0};
    const int left = MsLeft(deadline);
    if (left == 0 || poll(&wait, 1, left) <= 0)
      return -1;
    unsigned char reply[256];
    const ssize_t got = recv(sock.fd, reply, sizeof reply, 0);
    if (got < 8)
      continue;
    // The socket only hears replies to its own id: an echo reply of ours.
    if (reply[0] == (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY) && reply[7] == 1)
      return MsSince(start);
  }
}

long Connect(sockaddr_storage address, socklen_t length, int port, Clock::time_point deadline) {
  if (port <= 0 || port > 65535)
    return -1;
  if (address.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
  Fd sock;
  sock.fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0)
    return -1;
  const auto start = Clock::now();
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
    return MsSince(start);
  if (errno == ECONNREFUSED)
    return MsSince(start);
  if (errno != EINPROGRESS)
    return -1;
  pollfd wait = {sock.fd, POLLOUT, 0};
  const int left = MsLeft(deadline);
  if (left == 0 || poll(&wait, 1, left) <= 0)
    return -1;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
    return -1;
  // Accepted, or refused by the host itself: either way it answered.
  return error == 0 || error == ECONNREFUSED ? MsSince(start) : -1;
}

} // namespace

RoundTripResult MeasureRoundTrip(const std::string& host, int port, int timeoutMs) {
  RoundTripResult result;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Addresses only: a name would wait for a resolver and tell it the server.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return result;
  sockaddr_storage address = {};
  const socklen_t length = static_cast<socklen_t>(found->ai_addrlen);
  memcpy(&address, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const long ping = Ping(address, length, deadline);
  if (ping >= 0) {
    result.ms = ping;
    result.how = "icmp";
    return result;
  }
  // Without the ping socket, or without an echo: a TCP connect in the time left.
  const long tcp = Connect(address, length, port, deadline);
  if (tcp >= 0) {
    result.ms = tcp;
    result.how = "tcp";
  }
  return result;
}

} // namespace platform
