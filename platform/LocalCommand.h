#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// A tiny request/answer channel between processes of the same user over a
// Unix socket in an owner-only folder: the client sends a topic and a
// command, the server answers yes or no.
namespace platform {

class LocalCommandServer {
public:
  // Runs on the server's own thread; returns the answer. It may block, but
  // a client gives up waiting after its own time-out.
  using Handler = std::function<bool(const std::string& topic, const std::string& command)>;

  LocalCommandServer() = default;
  ~LocalCommandServer();
  LocalCommandServer(const LocalCommandServer&) = delete;
  LocalCommandServer& operator=(const LocalCommandServer&) = delete;

  // Listens on path (replacing a stale socket left there); false with a
  // reason when it can't.
  bool Start(const std::string& path, Handler handler, std::string* error);
  void Stop();
  bool IsRunning() const { return m_listenFd >= 0; }

private:
  void Run();

  std::string m_path;
  Handler m_handler;
  int m_listenFd = -1;
  int m_wakePipe[2] = {-1, -1};
  std::thread m_thread;
};

enum class LocalCommandResult {
  Accepted,
  Refused,  // the server answered no
  NoServer, // nobody listens there
  NoAnswer, // connected, but no answer in time
};

LocalCommandResult SendLocalCommand(const std::string& path, const std::string& topic, const std::string& command,
                                    int timeoutMs);

// The longest path a Unix socket can have here.
size_t MaxLocalSocketPath();

} // namespace platform
