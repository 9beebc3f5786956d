// The engine on Windows: runs the openvpn.exe installed beside it and drives
// it through its management interface on loopback, protected by a password
// only this engine knows. The client that starts it is elevated (its
// manifest), and openvpn inherits that to set the adapter, routes and DNS.
#include "Engine.h"

// winsock2.h before windows.h, bcrypt.h after it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Credentials.h"
#include "EngineLog.h"
#include "EngineOptions.h"
#include "ExitCodes.h"
#include "ServiceProtocol.h"
#include "StatusFile.h"
#include "WindowsOpenVpn.h"
#include "management/ConnectionTracker.h"
#include "management/ManagementSession.h"
#include "platform/Folders.h"
#include "platform/NamedEvent.h"
#include "platform/PrivateFile.h"
#include "platform/win/WinText.h"

namespace engine {

namespace {

using management::Clock;
using management::ConnectionTracker;
using platform::win::ErrorText;
using platform::win::Narrow;
using platform::win::Wide;

// The longest the loop sleeps, and so about the longest a signalled exit event goes unnoticed.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kStatusEvery = std::chrono::seconds(1);
constexpr auto kStopGrace = std::chrono::seconds(10);
// openvpn reads its options and opens the management port within moments;
// a management interface that never answers ends the run.
constexpr auto kAttachWithin = std::chrono::seconds(30);
// Bounds the wait for the last output: another process that still holds the pipe's write end would
// otherwise keep the run from ending.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);
// The line limit given to LineBuffer, both for openvpn's output and for the management connection.
constexpr std::size_t kMaxOutputLine = 64 * 1024;

// Global because a console handler is given no context. It is a manual-reset event, so a request
// stays visible until the loop looks at it.
HANDLE g_stopRequest = nullptr;

// Runs on a thread the system makes, so it only sets the event and leaves the stopping to the
// loop. TRUE marks the control as handled; after Ctrl+C the default handler would otherwise end
// the engine at once, before openvpn could be stopped in order.
BOOL WINAPI OnConsoleControl(DWORD) {
  if (g_stopRequest)
    SetEvent(g_stopRequest);
  return TRUE;
}

// For the log only: a"b becomes "a\"b". The real command line is quoted by QuotedArgument in
// StartOpenVpn.
std::string QuoteArg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

std::string JoinForLog(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty())
      text += ' ';
    // An empty argument is quoted as well, so it shows as "" instead of vanishing between two
    // spaces.
    bool plain = !arg.empty() && arg.find_first_of(" \t\"'\\") == std::string::npos;
    text += plain ? arg : QuoteArg(arg);
  }
  return text;
}

// Appends the file to text in blocks of 8 KiB and stops once the size passes kMaxProfileSize, so
// an oversized file costs at most one block more than the limit.
bool ReadProfile(const std::string& path, std::string* text, std::string* error) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = ErrorText(GetLastError());
    return false;
  }
  char buffer[8192];
  DWORD got = 0;
  bool ok = true;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text->append(buffer, got);
    if (text->size() > kMaxProfileSize) {
      *error = "larger than " + std::to_string(kMaxProfileSize / 1024) + " KiB";
      ok = false;
      break;
    }
  }
  CloseHandle(file);
  return ok;
}

// Gives two hex digits for each random byte: 16 bytes make 32 characters, and 0xa7 becomes "a7".
// An empty result means the generator failed, which Tunnel::Run treats as an error instead of
// going on without a password.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(raw.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    return {};
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  Wipe(raw);
  return hex;
}

// A free loopback port for openvpn's management interface, as the system
// hands one out.
int FreeLoopbackPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET)
    return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  int port = 0;
  // The address was zeroed, so the bind asks for port 0 and the system picks a free one;
  // getsockname then tells which. Closing the socket frees the port for openvpn to bind. 0 is
  // returned if a step fails.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  closesocket(s);
  return port;
}

// openvpn's output, read on a thread of its own and handed over line by line.
class OutputReader {
public:
  explicit OutputReader(HANDLE pipe) : m_pipe(pipe), m_ready(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Started in the body, after all members exist, because Run uses the lock, the queue and the
    // event at once.
    m_thread = std::thread([this] { Run(); });
  }
  ~OutputReader() {
    CloseHandle(m_pipe); // the writer ended with openvpn; a read still pending fails now
    if (m_thread.joinable())
      m_thread.join();
    // Closed only after the join, since the thread sets this event up to its last step.
    CloseHandle(m_ready);
  }
  HANDLE Ready() const { return m_ready; }
  // True only when the pipe has ended and the lines have been taken, so a loop that waits for it
  // loses no output.
  bool Ended() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ended && m_lines.empty();
  }
  // The event is reset under the same lock that guards adding a line. A line added after this sets
  // it again, so no wake-up is lost between emptying the queue and the next wait.
  std::deque<std::string> Take() {
    std::lock_guard<std::mutex> hold(m_lock);
    ResetEvent(m_ready);
    return std::exchange(m_lines, {});
  }

private:
  // The reader thread: blocks in ReadFile until the last write end of the pipe is closed, which
  // makes the read fail and ends the loop.
  void Run() {
    LineBuffer lines(kMaxOutputLine);
    char buffer[8192];
    DWORD got = 0;
    auto add = [this](std::string_view line) {
      std::lock_guard<std::mutex> hold(m_lock);
      m_lines.emplace_back(line);
      SetEvent(m_ready);
    };
    while (ReadFile(m_pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
      lines.Feed(buffer, got, add);
    // Hands over a last line without a line end. It has to come before the lock below, because add
    // takes the same mutex and a std::mutex cannot be locked twice by one thread.
    lines.Flush(add);
    std::lock_guard<std::mutex> hold(m_lock);
    m_ended = true;
    SetEvent(m_ready);
  }

  HANDLE m_pipe;
  HANDLE m_ready;
  std::mutex m_lock;
  std::deque<std::string> m_lines;
  bool m_ended = false;
  std::thread m_thread;
};

// Filled by StartOpenVpn on success only. The output handle passes to OutputReader, which closes
// it; the process and job handles are closed by Tunnel's destructor.
struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE output = nullptr; // the read end of openvpn's output
};

// Starts openvpn with its output on a pipe and no other handle of ours, in a
// job that ends it should the engine end without stopping it.
bool StartOpenVpn(const std::string& program, const std::vector<std::string>& args, Child* child, std::string* error) {
  // Windows passes one string, not a list, so each argument is quoted for openvpn to split it back
  // into the same list. The program's own path comes first, as argument 0.
  std::wstring line = platform::win::QuotedArgument(Wide(program));
  for (const std::string& arg : args)
    line += L" " + platform::win::QuotedArgument(Wide(arg));
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    *error = ErrorText(GetLastError());
    return false;
  }
  // CreatePipe made both ends inheritable; only the write end is meant for openvpn.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Standard input from NUL: a read by openvpn meets the end of input at once instead of waiting
  // for a user.
  HANDLE input =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  // CreateProcessW below is told to inherit handles, and this list narrows that to the ones named
  // here. The array has to stay alive until the attribute list is deleted, because the list keeps
  // a pointer to it.
  HANDLE handles[2] = {writeEnd, input};
  SIZE_T size = 0;
  // The first call only reports the size needed; the second sets up the list in the storage made
  // for it.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                            (input != INVALID_HANDLE_VALUE ? 2 : 1) * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input != INVALID_HANDLE_VALUE ? input : nullptr;
  startup.StartupInfo.hStdOutput = writeEnd;
  startup.StartupInfo.hStdError = writeEnd;
  PROCESS_INFORMATION info = {};
  std::wstring folder = Wide(program.substr(0, program.find_last_of("\\/") + 1));
  // Created suspended so that openvpn is in the job before it runs its first instruction; whatever
  // it starts later then belongs to the job too. The command line is passed through data() because
  // CreateProcessW may write to it.
  BOOL started = CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                folder.c_str(), &startup.StartupInfo, &info);
  // Kept before the clean-up calls, which may change the last error.
  DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  // The engine's copy of the write end has to go: while it stays open, the reader would not see
  // the pipe end when openvpn exits.
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE)
    CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    *error = ErrorText(startError);
    return false;
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // The job is an extra: if it cannot be made, openvpn runs all the same and child->job stays
  // null.
  if (job) {
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    AssignProcessToJobObject(job, info.hProcess);
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  child->process = info.hProcess;
  child->job = job;
  child->output = readEnd;
  return true;
}

// The process at the other end of our loopback connection from localPort to
// port, as the system's connection table says; 0 when it names none.
DWORD PeerProcess(int port, u_short localPort) {
  ULONG size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  // Leaves 4 KiB beyond the reported size, as connections may be added between the two calls.
  std::vector<char> buffer(size + 4096);
  size = static_cast<ULONG>(buffer.size());
  if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR)
    return 0;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // Looks for the peer's own row, in which the ports are the other way round from ours. With
    // port 50000 and localPort 50123, the row wanted has local port 50000 and remote port 50123.
    // The table holds ports and addresses in network byte order.
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == localPort && row.dwLocalAddr == htonl(INADDR_LOOPBACK))
      return row.dwOwningPid;
  }
  return 0;
}

// The management interface's connection.
class ManagementLink {
public:
  ManagementLink() : m_event(WSACreateEvent()), m_lines(kMaxOutputLine) {}
  ~ManagementLink() {
    Close();
    WSACloseEvent(m_event);
  }
  bool Attached() const { return m_socket != INVALID_SOCKET; }
  HANDLE Event() const { return m_event; }

  // One try; openvpn may not listen yet. Refused when the system says the
  // listening end is another process than openvpn's (owner): anyone may
  // listen on a loopback port, and the user name and password go over it.
  // *foreign is set to the owner of such a listener.
  bool Connect(int port, DWORD owner, DWORD* foreign) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
      return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      closesocket(s);
      return false;
    }
    sockaddr_in local = {};
    int length = sizeof local;
    // The local port, chosen by the system during connect, is what singles out this one connection
    // in the table.
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
    // Wine's table names no owner (0): there the password alone guards it.
    const DWORD peer = PeerProcess(port, ntohs(local.sin_port));
    if (peer != 0 && peer != owner) {
      closesocket(s);
      *foreign = peer;
      return false;
    }
    m_socket = s;
    // This also makes the socket non-blocking, so Send and Read have to expect WSAEWOULDBLOCK from
    // here on.
    WSAEventSelect(m_socket, m_event, FD_READ | FD_CLOSE);
    return true;
  }

  // Sends one command and its line end, and does nothing when not attached. When the send buffer
  // is full it waits 10 ms and tries again, holding up the loop meanwhile; another failure drops
  // the rest. Only the view shrinks as bytes go out, so the wipe at the end covers the whole line.
  void Send(const std::string& command) {
    if (!Attached())
      return;
    std::string line = command + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      int n = send(m_socket, rest.data(), static_cast<int>(rest.size()), 0);
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        Sleep(10);
        continue;
      }
      if (n <= 0)
        break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    Wipe(line); // may hold a password
  }

  // Reads what is there; false once openvpn closed the connection.
  template <typename OnLine> bool Read(OnLine&& onLine) {
    WSANETWORKEVENTS events = {};
    // Clears the event before reading, not after: data that arrives during the loop below then
    // signals it again.
    WSAEnumNetworkEvents(m_socket, m_event, &events);
    char buffer[8192];
    for (;;) {
      int n = recv(m_socket, buffer, sizeof buffer, 0);
      if (n > 0) {
        m_lines.Feed(buffer, static_cast<size_t>(n), onLine);
        continue;
      }
      // Nothing more for now. Any other result below 1 is an orderly close or a broken connection,
      // and both end the link after a last unfinished line is handed over.
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
        return true;
      m_lines.Flush(onLine);
      Close();
      return false;
    }
  }

  void Close() {
    if (m_socket != INVALID_SOCKET)
      closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }

private:
  SOCKET m_socket = INVALID_SOCKET;
  WSAEVENT m_event;
  LineBuffer m_lines;
};

// One run of openvpn from start to exit code. The loop in Run is the only place that waits; it
// feeds management lines to the session, which answers through the ManagementHost methods below,
// while the tracker keeps the reason for a stop and decides the final code. The options, log and
// exit event are held by reference and have to outlive the object.
class Tunnel : private management::ManagementHost {
public:
  Tunnel(const EngineOptions& options, EngineLog& log, platform::NamedEvent& exitEvent, std::string user,
         std::string password)
      : m_options(options), m_log(log), m_exitEvent(exitEvent), m_user(std::move(user)),
        m_password(std::move(password)), m_tracker(Clock::now()) {}
  ~Tunnel() {
    Wipe(m_password);
    Wipe(m_managementPassword);
    // Covers the ways out of Run that come before openvpn has taken the password; after an attach
    // there is nothing left to remove.
    RemovePasswordFile();
    if (m_child.process)
      CloseHandle(m_child.process);
    // Closing the last handle of the job ends any process still in it.
    if (m_child.job)
      CloseHandle(m_child.job);
  }

  int Run(const std::string& openvpn, const std::vector<std::string>& openvpnArgs, std::string* endText) {
    std::string error;
    m_port = FreeLoopbackPort();
    m_managementPassword = RandomHex(16);
    if (m_port == 0 || m_managementPassword.empty()) {
      *endText = "cannot set up openvpn's management interface (no loopback port or no random password)";
      return kExitInternal;
    }
    if (!WritePasswordFile(&error)) {
      *endText = "cannot prepare openvpn's management password: " + error;
      return kExitInternal;
    }
    // The password goes by file, so neither openvpn's command line nor the log line below shows
    // it. With --management-hold openvpn waits for a release over the management interface before
    // it connects, and --management-query-passwords makes it ask there for the user name and
    // password.
    std::vector<std::string> args = openvpnArgs;
    for (const std::string& arg :
         {std::string("--management"), std::string("127.0.0.1"), std::to_string(m_port), m_passwordPath,
          std::string("--management-hold"), std::string("--management-query-passwords")})
      args.push_back(arg);
    m_log.Engine("starting " + JoinForLog(std::vector<std::string>{openvpn}) + " " + JoinForLog(args));
    if (!StartOpenVpn(openvpn, args, &m_child, &error)) {
      *endText = "cannot start openvpn (" + openvpn + "): " + error;
      return kExitNoOpenVpn;
    }
    // From here the reader owns the pipe handle and closes it when reset.
    m_output.emplace(m_child.output);
    m_startedAt = Clock::now();
    // Written before the loop, so a status file is there from the start, and once more after the
    // loop with the last state and counters.
    WriteStatus();
    Loop();
    m_output.reset();
    m_management.Close();
    WriteStatus();
    management::ExitDecision decision = m_tracker.Decide({false, static_cast<int>(m_exitCode)});
    *endText = decision.message;
    return decision.code;
  }

private:
  // The management password, for openvpn to read at its start, in a folder
  // of the user's alone; removed once openvpn took it.
  bool WritePasswordFile(std::string* error) {
    std::string run = platform::RuntimeFolder();
    if (run.empty()) {
      *error = "no private run-time folder";
      return false;
    }
    m_folder = platform::MakeUniquePrivateFolder(run + "\\engine-");
    if (m_folder.empty()) {
      *error = "no private folder in " + run;
      return false;
    }
    m_passwordPath = m_folder + "\\management";
    // The line end closes the password, which openvpn reads as one line.
    const std::string text = m_managementPassword + "\n";
    platform::PrivateFile file;
    if (file.Open(m_passwordPath, true) != platform::PrivateOpen::Ok || !file.Write(text.data(), text.size()) ||
        !file.Close()) {
      *error = "cannot write " + m_passwordPath;
      return false;
    }
    return true;
  }

  // May be called again at any time: the path is cleared, so a second call does nothing.
  void RemovePasswordFile() {
    if (!m_passwordPath.empty())
      DeleteFileW(Wide(m_passwordPath).c_str());
    m_passwordPath.clear();
  }

  void RemoveFolder() {
    // The file goes first, because RemoveDirectoryW only removes an empty folder.
    RemovePasswordFile();
    if (!m_folder.empty())
      RemoveDirectoryW(Wide(m_folder).c_str());
  }

  // Each pass looks at the process, then attaches if need be, then handles stop requests and
  // timers, then waits, and last takes what arrived. It ends once openvpn has exited and its
  // output is drained, or kDrainAfterExit after the exit.
  void Loop() {
    auto nextStatus = Clock::now() + kStatusEvery;
    auto nextFile = Clock::now() + std::chrono::seconds(m_options.statusInterval);
    std::optional<Clock::time_point> exitedAt;
    while (true) {
      auto now = Clock::now();
      if (!m_childDone && WaitForSingleObject(m_child.process, 0) == WAIT_OBJECT_0) {
        GetExitCodeProcess(m_child.process, &m_exitCode);
        m_childDone = true;
        exitedAt = now;
      }
      if (m_childDone && (m_output->Ended() || now - *exitedAt >= kDrainAfterExit))
        break;
      // Tried on every pass until it works. A connection that was made and then closed is not made
      // again.
      if (!m_childDone && !m_management.Attached() && !m_managementEnded)
        Attach(now);
      CheckStopRequests(now);
      m_session.Tick(now);
      if (now >= nextStatus) {
        if (m_management.Attached() && !m_childDone)
          m_session.RequestStatus(now);
        nextStatus = now + kStatusEvery;
      }
      if (now >= nextFile) {
        WriteStatus();
        nextFile = now + std::chrono::seconds(m_options.statusInterval);
      }
      HANDLE waits[4];
      DWORD count = 0;
      waits[count++] = m_output->Ready();
      if (m_management.Attached())
        waits[count++] = m_management.Event();
      // Left out once openvpn has exited: an ended process stays signalled and would make every
      // wait return at once.
      if (!m_childDone)
        waits[count++] = m_child.process;
      waits[count++] = g_stopRequest;
      // The exit event is looked at every tick, the rest wakes the wait.
      WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(kTick.count()));
      // Done after every wait, whatever woke it. Both calls return at once when there is nothing,
      // as the queue is simply empty and the socket does not block.
      for (const std::string& line : m_output->Take())
        OnOutput(line);
      if (m_management.Attached() &&
          !m_management.Read([this](std::string_view line) { m_session.OnLine(line, Clock::now()); }))
        m_managementEnded = true;
    }
    // Takes lines that came in between the last pass and the end of the drain time.
    for (const std::string& line : m_output->Take())
      OnOutput(line);
    RemoveFolder();
  }

  // Makes one attempt to connect. Neither failure below stops openvpn itself: it only records the
  // reason, and CheckStopRequests, next in the same pass, acts on it. The test for a pending stop
  // keeps each message from being logged again on every pass.
  void Attach(Clock::time_point now) {
    DWORD foreign = 0;
    if (m_management.Connect(m_port, GetProcessId(m_child.process), &foreign)) {
      // openvpn asks for the password first ("ENTER PASSWORD:", no line
      // end) and reads this line as the answer; it has read its file by now.
      m_management.Send(m_managementPassword);
      RemovePasswordFile();
      m_tracker.OnManagementAttached();
      return;
    }
    if (foreign != 0 && m_tracker.PendingStop() == ConnectionTracker::StopReason::None) {
      m_log.Engine("openvpn's management port " + std::to_string(m_port) + " is held by another program (process " +
                   std::to_string(foreign) + "): nothing is sent to it; stopping openvpn");
      m_tracker.RequestStop(ConnectionTracker::StopReason::Unreachable);
      return;
    }
    if (now - m_startedAt >= kAttachWithin && m_tracker.PendingStop() == ConnectionTracker::StopReason::None) {
      m_log.Engine("openvpn's management interface did not answer within " + std::to_string(kAttachWithin.count()) +
                   " s: stopping openvpn");
      m_tracker.RequestStop(ConnectionTracker::StopReason::Unreachable);
    }
  }

  // Works in two steps: first it finds a reason to stop, then it carries the stop out over one or
  // more passes.
  void CheckStopRequests(Clock::time_point now) {
    // The first reason stays: once a stop is pending, later events do not replace it. Among those
    // found in the same pass, the exit event comes before the console and the console before the
    // deadlines.
    if (m_tracker.PendingStop() == ConnectionTracker::StopReason::None) {
      if (m_exitEvent.IsSignalled()) {
        m_log.Engine("the exit event \"" + m_exitEvent.Name() + "\" is signalled: stopping openvpn with SIGTERM");
        m_tracker.RequestStop(ConnectionTracker::StopReason::User);
      } else if (WaitForSingleObject(g_stopRequest, 0) == WAIT_OBJECT_0) {
        m_log.Engine("asked to stop from the console: stopping openvpn with SIGTERM");
        m_tracker.RequestStop(ConnectionTracker::StopReason::User);
      } else if (auto reason = m_tracker.CheckDeadlines(now); reason != ConnectionTracker::StopReason::None) {
        m_log.Engine(reason == ConnectionTracker::StopReason::Unreachable
                         ? "no connection within the time allowed: stopping openvpn"
                         : "the tunnel stayed down too long: stopping openvpn");
        m_tracker.RequestStop(reason);
      }
    }
    if (m_tracker.PendingStop() == ConnectionTracker::StopReason::None || m_childDone)
      return;
    // The first pass with a pending stop asks openvpn to end, or ends the process at once when
    // there is no management connection to ask over.
    if (!m_stopSentAt) {
      m_stopSentAt = now;
      if (m_management.Attached()) {
        m_session.Stop();
      } else {
        m_log.Engine("openvpn's management interface is not attached: ending openvpn");
        TerminateProcess(m_child.process, 1);
        m_killed = true;
      }
    } else if (!m_killed && now - *m_stopSentAt >= kStopGrace) {
      m_log.Engine("openvpn did not end within " + std::to_string(kStopGrace.count()) + " s of SIGTERM: ending it");
      TerminateProcess(m_child.process, 1);
      m_killed = true;
    }
  }

  void OnOutput(std::string_view line) {
    // Programs on Windows often end lines with CR LF; the CR would otherwise stay in the log.
    while (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    constexpr std::string_view kStatusEcho = "MANAGEMENT: CMD 'status'";
    // openvpn may echo each management command, and the loop asks for the status every second, so
    // these lines would crowd out the rest. Only the end of the line is compared, because a time
    // stamp can stand before it.
    if (line.size() >= kStatusEcho.size() && line.substr(line.size() - kStatusEcho.size()) == kStatusEcho)
      return;
    m_log.Raw(line);
  }

  // The management session's host.
  void Command(const std::string& command) override { m_management.Send(command); }
  void Note(const std::string& text) override { m_log.Engine(text); }
  // A new state is written at once, so the client does not wait for the next interval; Counters
  // only stores its numbers for the next write.
  void StateChanged(const std::string& name) override {
    m_status.state = name;
    WriteStatus();
  }
  void Counters(std::uint64_t tunRead, std::uint64_t tunWrite) override {
    m_status.tunRead = tunRead;
    m_status.tunWrite = tunWrite;
  }

  // Tries up to five times with 20 ms after each failure, so a file that stays blocked holds up
  // the loop for about 100 ms. The failure is logged once and again only after a write has worked
  // in between.
  void WriteStatus() {
    std::string error;
    // A reader that has the file open makes the replace fail for a moment.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (WriteFileAtomically(m_options.statusPath, FormatStatusText(m_status), &error)) {
        m_statusFailureLogged = false;
        return;
      }
      Sleep(20);
    }
    if (!m_statusFailureLogged) {
      m_log.Engine("cannot write the status file " + m_options.statusPath + ": " + error);
      m_statusFailureLogged = true;
    }
  }

  const EngineOptions& m_options;
  EngineLog& m_log;
  platform::NamedEvent& m_exitEvent;
  std::string m_user;
  std::string m_password;
  ConnectionTracker m_tracker;
  // Made from the tracker, user name and password above, so it has to be declared after them:
  // members are built in the order of declaration.
  management::ManagementSession m_session{*this, m_tracker, m_user, m_password};
  ManagementLink m_management;
  std::optional<OutputReader> m_output;
  Child m_child;
  TunnelStatus m_status;
  std::string m_folder, m_passwordPath, m_managementPassword;
  int m_port = 0;
  DWORD m_exitCode = 0;
  bool m_childDone = false;
  bool m_killed = false;
  bool m_managementEnded = false;
  bool m_statusFailureLogged = false;
  Clock::time_point m_startedAt;
  // Empty until the stop has been carried out the first time; then it is the start of the grace
  // period.
  std::optional<Clock::time_point> m_stopSentAt;
};

// Keeps the trailing separator, so a file name can be added directly: "C:\App\engine.exe" gives
// "C:\App\".
std::string ExecutableFolder() {
  std::string path = platform::ExecutablePath();
  return path.substr(0, path.find_last_of("\\/") + 1);
}

} // namespace

int AskAboutKillSwitch(const std::string&) {
  std::fprintf(stderr, "sorvanevpn: --kill-switch is the Linux service's; on Windows there is none to ask\n");
  return kExitBadArguments;
}

int AskAboutAlwaysOn(const std::vector<std::string>&) {
  std::fprintf(stderr, "sorvanevpn: --always-on is the Linux service's; on Windows there is none to ask\n");
  return kExitBadArguments;
}

// Goes through its checks in order, each with its own exit code, before openvpn is started. The
// log is opened ahead of the verdict on the command line, so that a bad command line is recorded
// there too.
int RunEngine(const std::vector<std::string>& args) {
  // Handled ahead of the parser, which knows neither option and would report them as unknown.
  if (!args.empty() && args[0] == "--kill-switch")
    return AskAboutKillSwitch(args.size() > 1 ? args[1] : "");
  if (!args.empty() && args[0] == "--always-on")
    return AskAboutAlwaysOn({});
  ParseResult parsed = ParseEngineArgs(args);
  EngineLog log;
  // Without a path the log stays closed and drops its lines; the message on stderr is then the
  // only report.
  if (!parsed.options.logPath.empty()) {
    std::string error;
    if (!log.Open(parsed.options.logPath, &error)) {
      std::fprintf(stderr, "sorvanevpn: cannot open the log %s: %s\n", parsed.options.logPath.c_str(), error.c_str());
      return kExitBadArguments;
    }
  }
  // The Linux service's kill switch has no counterpart here.
  if (parsed.ok && (parsed.options.blockWithoutVpn || parsed.options.forwardedTrafficFree)) {
    parsed.ok = false;
    parsed.error = std::string(parsed.options.blockWithoutVpn ? "--block-without-vpn" : "--forwarded-traffic-free") +
                   " is the Linux service's kill switch; the engine on Windows has none";
  }
  if (!parsed.ok) {
    log.Engine("bad command line: " + parsed.error + "; exit code " + std::to_string(kExitBadArguments));
    std::fprintf(stderr, "sorvanevpn: bad command line: %s\n", parsed.error.c_str());
    return kExitBadArguments;
  }
  const EngineOptions& options = parsed.options;
  log.Engine("engine started: " + JoinForLog(args));
  // Used for the normal end as well, so from here on each way out logs its reason together with
  // the exit code.
  auto fail = [&log](int code, const std::string& text) {
    log.Engine(text + "; exit code " + std::to_string(code));
    return code;
  };

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
    return fail(kExitInternal, "cannot start the sockets library");
  // Created before the handler is installed, so the handler finds an event to set.
  g_stopRequest = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  std::string error;
  platform::NamedEvent exitEvent(options.exitEventName);
  if (!exitEvent.Open(&error))
    return fail(kExitInternal, "cannot open the exit event \"" + options.exitEventName + "\": " + error);
  // openvpn reads the profile itself; a missing or oversized one ends the
  // run here, with the engine's code.
  std::string profile;
  if (!ReadProfile(options.configPath, &profile, &error))
    return fail(kExitBadConfig, "cannot read the profile " + options.configPath + ": " + error);
  Credentials credentials;
  bool credentialsRead = ReadCredentialsFile(options.credentialsPath, &credentials, &error);
  // Read once: the secret does not stay on disk while the tunnel runs.
  if (!DeleteFileW(Wide(options.credentialsPath).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    log.Engine("cannot delete the credentials file " + options.credentialsPath + ": " + ErrorText(GetLastError()));
  // Looked at only after the deletion, so the file is removed even when it could not be read
  // properly.
  if (!credentialsRead)
    return fail(kExitBadConfig, error);
  // Only the notice is given here; options keeps the value asked for and goes as it is to the
  // function that builds the arguments.
  if (options.verb && *options.verb > kMaxVerb)
    log.Engine("--verb " + std::to_string(*options.verb) + " is lowered to " + std::to_string(kMaxVerb) +
               ": above it openvpn logs packet contents");

  const std::string openvpn = ExecutableFolder() + "openvpn.exe";
  if (GetFileAttributesW(Wide(openvpn).c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(kExitNoOpenVpn, "openvpn.exe is not installed beside the engine (" + openvpn + ")");

#ifdef SORVANE_ENGINE_DEV_NULL
  // Test builds only: no adapter (wine has none), the pushed addresses,
  // routes and MTU left out, no default route taken (wine sets no MTU and
  // answers no interface metric: InitializeIpInterfaceEntry).
  EngineOptions withoutRoutes = options;
  withoutRoutes.redirectGateway.reset();
  std::vector<std::string> openvpnArgs = BuildWindowsOpenVpnArgs(withoutRoutes, {});
  // A pull filter matches the beginning of a pushed option, so "route" also drops "route-gateway".
  openvpnArgs.insert(openvpnArgs.end(), {"--dev", "null", "--pull-filter", "ignore", "ifconfig", "--pull-filter",
                                         "ignore", "route", "--pull-filter", "ignore", "tun-mtu"});
#else
  // Checked before the start, so a missing driver gets an exit code of its own instead of a
  // failure inside openvpn.
  TunnelDrivers drivers = FindTunnelDrivers();
  if (!drivers.Any())
    return fail(kExitNoDriver, NoDriverText());
  std::vector<std::string> openvpnArgs = BuildWindowsOpenVpnArgs(options, DriverArguments(drivers));
#endif

  std::string endText;
  // The Tunnel is a temporary, destroyed at the end of this statement: its handles are closed and
  // its passwords wiped before the result is logged. endText is declared outside and outlives it.
  int code = Tunnel(options, log, exitEvent, std::move(credentials.user), std::move(credentials.password))
                 .Run(openvpn, openvpnArgs, &endText);
  Wipe(credentials.password);
  Wipe(profile);
  return fail(code, endText);
}

} // namespace engine
