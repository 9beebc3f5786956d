#pragma once

#include <memory>
#include <string>

// How sorvanevpnctl reaches the user's running client, per system: the
// client's socket in the run-time folder on Linux, its named pipe on
// Windows (found through the stand-in file beside it in that folder).
namespace ctl {

class ClientLink {
public:
  ClientLink();
  ~ClientLink();
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  // Connects to one of the user's running clients (the name holds the
  // short version); false when none is there.
  bool Connect(const std::string& version);
  bool IsOpen() const;
  bool Send(const std::string& text);
  enum class Read { Data, End, TimedOut };
  // Appends what arrives to buffer, waiting at most timeoutMs (no limit
  // when negative).
  Read ReadSome(std::string* buffer, int timeoutMs);
  void Close();

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The client started from its program, detached from this terminal; Ended
// says whether it has already stopped (a second start ends at once).
class ClientStart {
public:
  ClientStart();
  ~ClientStart();
  ClientStart(const ClientStart&) = delete;
  ClientStart& operator=(const ClientStart&) = delete;
  // False with the reason when it can't be started.
  bool Start(const std::string& program, std::string* error);
  bool Ended();

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The folder of this program, with its trailing separator.
std::string OwnFolder();
// The client's program in folder: its name on this system and, on Linux,
// where the package keeps it relative to this command; fromCtl is that
// relative path. The first that exists, else the packaged one.
std::string FindClientProgram(const std::string& folder, const std::string& fromCtl);
void SleepMs(int ms);

} // namespace ctl
