/*
 * Times how long a TCP connect to a numeric address takes, with a non-blocking socket and select()
 * so that the timeout bounds the wait. Winsock is started and cleaned up within the one call, and
 * a failure at any step returns the result with no time filled in.
 */
#include "platform/RoundTrip.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace platform {

// Windows: a TCP connect (IcmpSendEcho would need iphlpapi and gives no more
// than this where the host answers TCP).
RoundTripResult MeasureRoundTrip(const std::string& host, int port, int timeoutMs) {
  RoundTripResult result;
  if (host.empty() || port <= 0 || port > 65535)
    return result;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
    return result;
  addrinfoW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Addresses only: a name would wait for a resolver and tell it the server.
  hints.ai_flags = AI_NUMERICHOST;
  const std::wstring wideHost(host.begin(), host.end());
  const std::wstring widePort = std::to_wstring(port);
  addrinfoW* found = nullptr;
  if (GetAddrInfoW(wideHost.c_str(), widePort.c_str(), &hints, &found) == 0 && found) {
    SOCKET sock = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (sock != INVALID_SOCKET) {
      u_long nonBlocking = 1;
      ioctlsocket(sock, FIONBIO, &nonBlocking);
      const auto start = std::chrono::steady_clock::now();
      connect(sock, found->ai_addr, static_cast<int>(found->ai_addrlen));
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(sock, &writable);
      FD_SET(sock, &failed);
      // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
      timeval wait = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      if (select(0, nullptr, &writable, &failed, &wait) > 0) {
        int error = 0;
        int size = sizeof error;
        getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        // Winsock reports a failed connect in the except set, not the writable one. A refusal
        // still counts, since the host had to answer to refuse; any other error leaves the result
        // unset.
        if (FD_ISSET(sock, &writable) || error == WSAECONNREFUSED) {
          result.ms = static_cast<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
          result.how = "tcp";
        }
      }
      closesocket(sock);
    }
    FreeAddrInfoW(found);
  }
  WSACleanup();
  return result;
}

} // namespace platform
