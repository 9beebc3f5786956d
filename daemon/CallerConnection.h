#pragma once

#include <chrono>
#include <string>

#include "ServiceProtocol.h"
#include "callers/Authorizer.h"

namespace vpnd {

// The engine's connection: replies out, the request and then STOP (or its
// end) in. Owns and closes the descriptor.
class Caller {
public:
  explicit Caller(int fd) : m_fd(fd) {}
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  int Fd() const { return m_fd; }
  bool Gone() const { return m_gone; }

  // A caller that stops reading is given up after a moment: it must not
  // stall a tunnel for long.
  void Send(const std::string& line);
  void Note(const std::string& text);
  void Log(std::string_view text);

  // After the request only STOP may come; anything else, or the end of the
  // connection, is taken as a stop too. True when something came.
  bool ReadStop();
  bool ReadEnded() const { return m_readEnded; }

private:
  int m_fd;
  bool m_gone = false;
  bool m_readEnded = false;
};

// Reads the request within its time; false with the reason when it did not
// come whole and well-formed, or the service stops (shutdownFd readable).
bool ReadRequest(Caller& caller, int shutdownFd, engine::RequestReader& reader, std::string* error);

// After the answer: what the caller still sends is read and dropped (up to
// a bound, for up to wait, while few threads wait so) so that closing does
// not reset the connection and lose the answer.
void DrainBeforeClose(int fd, std::chrono::milliseconds wait);

// Ends a connection that is not served, with the engine's exit code and why;
// the caller's request, if it sends one, is read first (see DrainBeforeClose).
void RefuseConnection(int fd, int code, const std::string& note, const std::string& text,
                      std::chrono::milliseconds wait = std::chrono::seconds(1));

// "name (uid N, pid P)" for the service's log.
std::string DescribeCaller(const PeerIdentity& peer);

} // namespace vpnd
