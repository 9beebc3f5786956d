#include "platform/ControlServer.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/PrivateFile.h"
#include "platform/win/Security.h"
#include "platform/win/WinText.h"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the system buffers on each side of a pipe; a caller that does not
// read fills it, then the server's own queue.
constexpr DWORD kPipeBuffer = 64 * 1024;
// Completion keys: the owner's wake-up, and I/O on a pipe.
constexpr ULONG_PTR kWakeKey = 1;
constexpr ULONG_PTR kPipeKey = 2;
// How long a caller waits while every instance of the pipe is busy.
constexpr int kBusyWaitMs = 3000;
// How long Stop waits for the system to give back cancelled operations.
constexpr DWORD kDrainMs = 2000;

// Windows paths fold case and take either slash: one channel, one key.
std::string NormalPath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/')
      c = '\\';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

DWORD CurrentSession() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

bool SameAsCurrentUser(PSID sid) {
  if (!sid || !IsValidSid(sid))
    return false;
  const std::string ours = win::CurrentUserSid();
  wchar_t* text = nullptr;
  if (ours.empty() || !ConvertSidToStringSidW(sid, &text))
    return false;
  const bool same = win::Narrow(text) == ours;
  LocalFree(text);
  return same;
}

bool ProcessOfCurrentUser(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process)
    return false;
  HANDLE token = nullptr;
  bool same = false;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
      same = SameAsCurrentUser(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    CloseHandle(token);
  }
  CloseHandle(process);
  return same;
}

// The pipe's DACL grants the current user alone, as the server sets it.
bool PipeForCurrentUserAlone(HANDLE pipe) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  bool alone = dacl && dacl->AceCount > 0;
  for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    alone = GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            SameAsCurrentUser(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
  }
  LocalFree(descriptor);
  return alone;
}

// The pipe's server runs as the current user: a pipe of another user who
// took the name first is never talked to. Wine names no server process
// (its id is 0): there the pipe's DACL must be the server's own.
bool ServerIsCurrentUser(HANDLE pipe) {
  ULONG pid = 0;
  if (GetNamedPipeServerProcessId(pipe, &pid) && pid != 0)
    return ProcessOfCurrentUser(pid);
  return PipeForCurrentUserAlone(pipe);
}

// Anything answers to the name: a server, busy or not, of any user.
bool PipeNameTaken(const std::wstring& name) {
  HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe != INVALID_HANDLE_VALUE) {
    CloseHandle(pipe);
    return true;
  }
  const DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

enum class OpKind { Connect, Read, Write };

} // namespace

// One overlapped operation; the system owns it from the call until its
// completion comes out of the port.
struct ControlServer::Op {
  OVERLAPPED overlapped{};
  OpKind kind = OpKind::Read;
  ControlServer::Connection* connection = nullptr;
};

// A pipe instance: first the one waiting for a caller (id 0), then that
// caller's connection. Everything but out/finishing/dead belongs to the
// server's thread; all of it is touched under the lock.
struct ControlServer::Connection {
  Id id = 0;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  Op connectOp, readOp, writeOp;
  char readBuffer[1024];
  // Operations the system still owns: the memory stays until they are back.
  int pending = 0;
  bool reading = false;
  bool writing = false;
  std::string in;
  std::string out;
  // What the pending write holds: the system reads it until it completes.
  std::string inflight;
  bool requested = false;
  bool finishing = false;
  bool dead = false;
  bool closed = false;
  SteadyClock::time_point accepted;
};

struct ControlServer::Port {
  HANDLE port = nullptr;
  std::wstring pipeName;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool firstInstance = true;
  std::unique_ptr<Connection> listener;
  // Closed, waiting for their cancelled operations to come back.
  std::vector<std::unique_ptr<Connection>> closing;

  ~Port() {
    if (port)
      CloseHandle(port);
    if (descriptor)
      LocalFree(descriptor);
  }
};

std::wstring ControlPipeName(const std::string& path) {
  char hash[17];
  snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(NormalPath(path))));
  return L"\\\\.\\pipe\\sorvanevpn-" + win::Wide(win::CurrentUserSid()) + L"-" + std::to_wstring(CurrentSession()) +
         L"-" + win::Wide(hash);
}

void* ConnectControlPipe(const std::string& path) {
  if (win::CurrentUserSid().empty())
    return nullptr;
  const std::wstring name = ControlPipeName(path);
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kBusyWaitMs);
  for (;;) {
    // Identification only: a server that took the name cannot act as us.
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      if (!ServerIsCurrentUser(pipe)) {
        CloseHandle(pipe);
        return nullptr;
      }
      return pipe;
    }
    // Every instance taken a moment: the server makes the next one. Wine's
    // WaitNamedPipe returns at once, hence the short sleep.
    if (GetLastError() != ERROR_PIPE_BUSY || SteadyClock::now() > deadline)
      return nullptr;
    if (!WaitNamedPipeW(name.c_str(), 200))
      Sleep(5);
  }
}

ControlServer::ControlServer() = default;

ControlServer::~ControlServer() {
  Stop();
}

bool ControlServer::IsRunning() const {
  return m_port != nullptr;
}

bool ControlServer::Listen(std::string* error) {
  auto c = std::make_unique<Connection>();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, m_port->descriptor, FALSE};
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (m_port->firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  c->pipe = CreateNamedPipeW(m_port->pipeName.c_str(), openMode,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                             PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &attributes);
  if (c->pipe == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (error)
      *error = code == ERROR_ACCESS_DENIED && m_port->firstInstance ? "the control pipe is held by another process"
                                                                    : "control pipe: " + win::ErrorText(code);
    return false;
  }
  m_port->firstInstance = false;
  if (!CreateIoCompletionPort(c->pipe, m_port->port, kPipeKey, 0)) {
    if (error)
      *error = "control pipe: " + win::ErrorText(GetLastError());
    CloseHandle(c->pipe);
    return false;
  }
  c->connectOp.kind = OpKind::Connect;
  c->connectOp.connection = c.get();
  if (!ConnectNamedPipe(c->pipe, &c->connectOp.overlapped)) {
    const DWORD code = GetLastError();
    if (code == ERROR_PIPE_CONNECTED) {
      // A caller came between the two calls: no completion will come, so
      // the server posts its own.
      ++c->pending;
      PostQueuedCompletionStatus(m_port->port, 0, kPipeKey, &c->connectOp.overlapped);
    } else if (code == ERROR_IO_PENDING) {
      ++c->pending;
    } else {
      if (error)
        *error = "control pipe: " + win::ErrorText(code);
      CloseHandle(c->pipe);
      return false;
    }
  } else {
    ++c->pending;
  }
  m_port->listener = std::move(c);
  return true;
}

bool ControlServer::Start(const std::string& path, RequestHandler onRequest, GoneHandler onGone, std::string* error,
                          const Limits& limits) {
  Stop();
  const std::string sid = win::CurrentUserSid();
  if (sid.empty() || path.empty()) {
    if (error)
      *error = "no control pipe without a user and a path";
    return false;
  }
  // Only a file may be replaced: the stand-in left by a run that ended
  // without cleaning up.
  const std::wstring widePath = win::Wide(path);
  const DWORD attributes = GetFileAttributesW(widePath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    if (error)
      *error = path + ": exists and is not a file";
    return false;
  }

  m_port = std::make_unique<Port>();
  m_port->pipeName = ControlPipeName(path);
  // FILE_FLAG_FIRST_PIPE_INSTANCE refuses a taken name at once on Windows;
  // wine ignores the flag, so the name is also asked first.
  if (PipeNameTaken(m_port->pipeName)) {
    if (error)
      *error = "the control pipe is held by another process";
    m_port.reset();
    return false;
  }
  // The user alone, full access; nothing inherited. Callers of a lower
  // integrity level (sandboxes) are kept out by the default label.
  const std::wstring sddl = L"D:P(A;;GA;;;" + win::Wide(sid) + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_port->descriptor,
                                                            nullptr)) {
    if (error)
      *error = "control pipe: " + win::ErrorText(GetLastError());
    m_port.reset();
    return false;
  }
  m_port->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!m_port->port) {
    if (error)
      *error = "completion port: " + win::ErrorText(GetLastError());
    m_port.reset();
    return false;
  }
  if (!Listen(error)) {
    m_port.reset();
    return false;
  }

  PrivateFile standIn;
  const std::string content = win::Narrow(m_port->pipeName) + "\n";
  if (standIn.Open(path, false) != PrivateOpen::Ok || !standIn.Write(content.data(), content.size()) ||
      !standIn.Close()) {
    if (error)
      *error = path + ": can't be written";
    // Without a thread and a path: Stop closes the instance and gives its
    // operation back.
    m_path.clear();
    Stop();
    return false;
  }

  m_path = path;
  m_onRequest = std::move(onRequest);
  m_onGone = std::move(onGone);
  m_limits = limits;
  m_stopping = false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void ControlServer::Close(Connection& c) {
  if (c.closed)
    return;
  c.closed = true;
  CancelIoEx(c.pipe, nullptr);
  // What was written stays readable for the caller until it closes its end.
  CloseHandle(c.pipe);
  c.pipe = INVALID_HANDLE_VALUE;
}

void ControlServer::Stop() {
  if (!m_port)
    return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  Wake();
  if (m_thread.joinable())
    m_thread.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& [id, c] : m_connections) {
    Close(*c);
    m_port->closing.push_back(std::move(c));
  }
  m_connections.clear();
  if (m_port->listener) {
    Close(*m_port->listener);
    m_port->closing.push_back(std::move(m_port->listener));
  }
  // The cancelled operations come back through the port; their memory is
  // the system's until they do.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kDrainMs);
  for (;;) {
    bool owed = false;
    for (auto& c : m_port->closing)
      owed = owed || c->pending > 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (!owed || left <= 0)
      break;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    GetQueuedCompletionStatus(m_port->port, &bytes, &key, &overlapped, static_cast<DWORD>(left));
    if (overlapped && key == kPipeKey)
      --CONTAINING_RECORD(overlapped, ControlServer::Op, overlapped)->connection->pending;
  }
  for (auto& c : m_port->closing)
    if (c->pending > 0)
      (void)c.release(); // never given back: kept rather than freed under the system
  m_port->closing.clear();
  m_port.reset();
  if (!m_path.empty())
    DeleteFileW(win::Wide(m_path).c_str());
  m_path.clear();
}

void ControlServer::Wake() {
  if (m_port)
    PostQueuedCompletionStatus(m_port->port, 0, kWakeKey, nullptr);
}

bool ControlServer::Send(Id id, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second->dead || it->second->finishing)
      return false;
    Connection& c = *it->second;
    if (c.out.size() + c.inflight.size() + text.size() > m_limits.maxQueued)
      // It does not read what it asked for: it goes, the server does not wait.
      c.dead = true;
    else
      c.out.append(text);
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

void ControlServer::StartRead(Connection& c) {
  c.readOp.kind = OpKind::Read;
  c.readOp.connection = &c;
  c.readOp.overlapped = OVERLAPPED{};
  if (!ReadFile(c.pipe, c.readBuffer, sizeof c.readBuffer, nullptr, &c.readOp.overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    c.dead = true;
    return;
  }
  // Done at once or later: the completion comes through the port either way.
  c.reading = true;
  ++c.pending;
}

void ControlServer::StartWrite(Connection& c) {
  c.inflight = std::move(c.out);
  c.out.clear();
  c.writeOp.kind = OpKind::Write;
  c.writeOp.connection = &c;
  c.writeOp.overlapped = OVERLAPPED{};
  if (!WriteFile(c.pipe, c.inflight.data(), static_cast<DWORD>(c.inflight.size()), nullptr, &c.writeOp.overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    c.inflight.clear();
    c.dead = true;
    return;
  }
  c.writing = true;
  ++c.pending;
}

void ControlServer::Run() {
  for (;;) {
    std::vector<Id> gone;
    DWORD timeoutMs = INFINITE;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping)
        return;
      const auto now = SteadyClock::now();
      const auto limit = std::chrono::milliseconds(m_limits.requestTimeoutMs);
      for (auto it = m_connections.begin(); it != m_connections.end();) {
        Connection& c = *it->second;
        if (!c.dead && !c.requested && now - c.accepted > limit)
          c.dead = true;
        if (!c.dead && !c.writing && !c.out.empty())
          StartWrite(c);
        if (!c.dead && c.finishing && !c.writing && c.out.empty())
          c.dead = true;
        if (c.dead) {
          Close(c);
          if (c.requested)
            gone.push_back(it->first);
          if (c.pending > 0)
            m_port->closing.push_back(std::move(it->second));
          it = m_connections.erase(it);
          continue;
        }
        if (!c.requested) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.accepted + limit - now).count();
          timeoutMs = std::min<DWORD>(timeoutMs, static_cast<DWORD>(std::max<long long>(left, 0) + 10));
        }
        ++it;
      }
      if (!m_port->listener) {
        // The last instance failed: try again in a moment rather than spin.
        if (!Listen(nullptr))
          timeoutMs = std::min<DWORD>(timeoutMs, 500);
      }
    }
    for (Id id : gone)
      if (m_onGone)
        m_onGone(id);
    if (!gone.empty())
      continue;

    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(m_port->port, &bytes, &key, &overlapped, timeoutMs);
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    if (!overlapped) {
      if (ok || code == WAIT_TIMEOUT)
        continue;
      return; // the port itself failed
    }
    Op& op = *CONTAINING_RECORD(overlapped, ControlServer::Op, overlapped);
    std::vector<std::pair<Id, std::string>> requests;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Connection& c = *op.connection;
      --c.pending;
      if (c.closed) {
        if (c.pending == 0)
          std::erase_if(m_port->closing, [&](const std::unique_ptr<Connection>& p) { return p.get() == &c; });
        continue;
      }
      switch (op.kind) {
      case OpKind::Connect: {
        // The next instance first, so the pipe never lacks one that a
        // squatter could take the name in.
        std::unique_ptr<Connection> listener = std::move(m_port->listener);
        Listen(nullptr);
        if (!ok && code != ERROR_PIPE_CONNECTED) {
          Close(c);
          break; // the next turn makes a new instance
        }
        if (m_connections.size() >= m_limits.maxConnections) {
          // Turned away at once: the caller sees its pipe broken.
          DisconnectNamedPipe(c.pipe);
          Close(c);
          break;
        }
        c.id = m_nextId++;
        c.accepted = SteadyClock::now();
        m_connections.emplace(c.id, std::move(listener));
        StartRead(c);
        break;
      }
      case OpKind::Read:
        c.reading = false;
        if (!ok || bytes == 0) {
          // No half-closed pipes: a broken read is the caller gone.
          c.dead = true;
          break;
        }
        if (!c.requested) {
          c.in.append(c.readBuffer, bytes);
          const size_t end = c.in.find('\n');
          if (end == std::string::npos ? c.in.size() >= m_limits.maxLine : end + 1 > m_limits.maxLine) {
            c.dead = true;
            break;
          }
          if (end != std::string::npos) {
            std::string line = c.in.substr(0, end);
            if (!line.empty() && line.back() == '\r')
              line.pop_back();
            c.in.clear();
            c.in.shrink_to_fit();
            c.requested = true;
            requests.emplace_back(c.id, std::move(line));
          }
        }
        // One request a connection: the rest is read and not looked at, so
        // the caller's leaving is seen.
        StartRead(c);
        break;
      case OpKind::Write:
        c.writing = false;
        if (!ok) {
          c.inflight.clear();
          c.dead = true;
          break;
        }
        if (bytes < c.inflight.size())
          c.out.insert(0, c.inflight, bytes);
        c.inflight.clear();
        break;
      }
    }
    for (auto& [id, line] : requests)
      if (m_onRequest)
        m_onRequest(id, std::move(line));
  }
}

} // namespace platform
