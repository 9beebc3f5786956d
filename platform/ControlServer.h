#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// A local control channel for processes of the same user. On Linux a Unix
// socket in an owner-only folder, the peer's user checked by the kernel
// (SO_PEERCRED) at every accept. On Windows a named pipe whose name holds the
// user's SID, the session and the path, with a DACL that lets the user alone
// open it and local callers only; an owner-only file at the path stands for
// it, so callers find the channel where they find the socket on Linux.
// A caller sends one request line; the server answers with
// any number of lines, possibly over a long time (a stream), and ends the
// connection when it is done or when the caller goes away.
//
// Nothing a caller does can hold up the server's owner: the first line is
// read with a limit, what is sent is queued and written without blocking,
// and a caller that does not read its answers is dropped once its queue
// reaches the limit.
namespace platform {

class ControlServer {
public:
  using Id = uint64_t;

  struct Limits {
    // The request line, its line end included.
    size_t maxLine = 4096;
    // What may wait to be written to one caller.
    size_t maxQueued = 4u << 20;
    // Callers connected at once; later ones are closed at once.
    size_t maxConnections = 32;
    // A caller that sends no complete line in this time is closed.
    int requestTimeoutMs = 5000;
  };

  // Both run on the server's own thread and must not block for long; they
  // may call Send and Finish. The line has no line end (and no "\r").
  using RequestHandler = std::function<void(Id, std::string line)>;
  // The connection is gone (the caller closed it, a write failed, it was
  // dropped, or it was finished). Not called for a connection that never
  // sent a request, nor from Stop.
  using GoneHandler = std::function<void(Id)>;

  ControlServer();
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on path (replacing a stale socket left there, never another
  // kind of file; on Windows a stale stand-in file, while a pipe of that
  // name that another process holds is refused); false with a reason when
  // it can't.
  bool Start(const std::string& path, RequestHandler onRequest, GoneHandler onGone, std::string* error,
             const Limits& limits);
  bool Start(const std::string& path, RequestHandler onRequest, GoneHandler onGone, std::string* error) {
    return Start(path, std::move(onRequest), std::move(onGone), error, Limits());
  }
  void Stop();
  bool IsRunning() const;

  // Any thread. Queues text for the caller; false when the connection is
  // gone. A caller whose queue would pass the limit is dropped.
  bool Send(Id id, std::string_view text);
  // Any thread. Ends the connection once what is queued has been written.
  void Finish(Id id);
  // Connections open now.
  size_t ConnectionCount() const;

private:
  struct Connection;
  void Run();
  void Wake();
#ifdef _WIN32
  struct Op;
  struct Port;
  // On the server's thread.
  bool Listen(std::string* error);
  void Close(Connection& c);
  void StartRead(Connection& c);
  void StartWrite(Connection& c);

  std::unique_ptr<Port> m_port;
#else
  void Accept();
  // Under the lock; true when the connection is to be closed.
  bool ReadFrom(Connection& c, std::string* request);
  bool WriteTo(Connection& c);

  int m_listenFd = -1;
  int m_wakePipe[2] = {-1, -1};
#endif

  std::string m_path;
  RequestHandler m_onRequest;
  GoneHandler m_onGone;
  Limits m_limits;
  bool m_stopping = false;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::map<Id, std::unique_ptr<Connection>> m_connections;
  Id m_nextId = 1;
};

#ifdef _WIN32
// The pipe that stands for the channel at path, for the current user and
// session: "\\.\pipe\sorvanevpn-<SID>-<session>-<hash of the path>".
std::wstring ControlPipeName(const std::string& path);
// The caller's side: opens the pipe of the channel at path, overlapped;
// null when nobody listens there or when the pipe's server runs as another
// user (one who took the name first).
void* ConnectControlPipe(const std::string& path);
#else
// The caller's side: connects to the socket at path; -1 when nobody listens
// there. The descriptor is blocking and close-on-exec.
int ConnectControlSocket(const std::string& path);
#endif

} // namespace platform
