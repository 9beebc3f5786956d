#include "Engine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ConnectionTracker.h"
#include "Credentials.h"
#include "EngineLog.h"
#include "EngineOptions.h"
#include "ExitCodes.h"
#include "ManagementProtocol.h"
#include "OpenVpnCommand.h"
#include "Privilege.h"
#include "StatusFile.h"
#include "platform/Folders.h"
#include "platform/NamedEvent.h"

namespace engine {

namespace {

constexpr const char* kDefaultOpenVpn = "/usr/sbin/openvpn";
constexpr auto kTick = std::chrono::milliseconds(100);
// openvpn sends its exit notification and waits for the peer about a second.
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kStatusReplyWait = std::chrono::seconds(1);
// Output still arriving after openvpn ended comes from programs it started.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

bool InstallStopSignals(std::string* error) {
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sigaction(sig, &action, nullptr);
  return true;
}

std::string JoinForLog(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty())
      text += ' ';
    bool plain = !arg.empty() && arg.find_first_of(" \t\"'\\") == std::string::npos;
    text += plain ? arg : QuoteManagementArg(arg);
  }
  return text;
}

// Splits a byte stream into lines; a partial line waits for the rest, up to
// a limit: at --verb 5 openvpn marks every packet with a letter and no line
// end, which would otherwise grow without bound.
class LineBuffer {
public:
  template <typename F> void Feed(const char* data, size_t size, F&& onLine) {
    m_pending.append(data, size);
    size_t start = 0;
    for (size_t nl; (nl = m_pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(m_pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      onLine(line);
    }
    m_pending.erase(0, start);
    if (m_pending.size() > kMaxLine)
      Flush(onLine);
  }
  template <typename F> void Flush(F&& onLine) {
    if (!m_pending.empty())
      onLine(std::string_view(m_pending));
    m_pending.clear();
  }

private:
  static constexpr size_t kMaxLine = 64 * 1024;
  std::string m_pending;
};

// A private folder with the management socket; removed at the end.
class ManagementEndpoint {
public:
  ~ManagementEndpoint() {
    if (m_listenFd >= 0)
      close(m_listenFd);
    if (m_fd >= 0)
      close(m_fd);
    if (!m_socketPath.empty())
      unlink(m_socketPath.c_str());
    if (!m_folder.empty())
      rmdir(m_folder.c_str());
  }

  bool Listen(std::string* error) {
    std::string runtime = platform::RuntimeFolder();
    if (runtime.empty()) {
      *error = "no private runtime folder";
      return false;
    }
    std::string folder = runtime + "/engine-XXXXXX";
    if (!mkdtemp(folder.data())) {
      *error = "cannot create a folder in " + runtime + ": " + std::strerror(errno);
      return false;
    }
    m_folder = folder;
    std::string path = folder + "/management";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      *error = "the socket path " + path + " is too long";
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listenFd, 1) != 0) {
      *error = std::string("cannot listen on ") + path + ": " + std::strerror(errno);
      return false;
    }
    m_socketPath = path;
    return true;
  }

  const std::string& SocketPath() const { return m_socketPath; }
  int ListenFd() const { return m_listenFd; }
  int Fd() const { return m_fd; }
  bool Attached() const { return m_fd >= 0; }

  // Takes openvpn's connection; only the first one is served.
  bool Accept() {
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return false;
    m_fd = fd;
    close(m_listenFd);
    m_listenFd = -1;
    return true;
  }

  void Send(const std::string& command) {
    if (m_fd < 0)
      return;
    std::string line = command + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = send(m_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The line may hold the password.
    std::fill(line.begin(), line.end(), '\0');
  }

  void Close() {
    if (m_fd >= 0)
      close(m_fd);
    m_fd = -1;
  }

  LineBuffer lines;

private:
  std::string m_folder;
  std::string m_socketPath;
  int m_listenFd = -1;
  int m_fd = -1;
};

struct Child {
  pid_t pid = -1;
  int outputFd = -1;
};

// Starts openvpn with its output on a pipe. The child gets SIGTERM when the
// engine dies, however it dies, and runs in its own process group so that a
// terminal's Ctrl-C reaches only the engine, which then stops it in order.
bool SpawnOpenVpn(const std::vector<std::string>& args, Child* child, std::string* error) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int output[2], failure[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (pipe2(failure, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    close(output[0]);
    close(output[1]);
    return false;
  }
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(127);
    setpgid(0, 0);
    if (devNull >= 0)
      dup2(devNull, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    int code = errno;
    [[maybe_unused]] ssize_t n = write(failure[1], &code, sizeof code);
    _exit(127);
  }
  int forkErrno = errno;
  if (devNull >= 0)
    close(devNull);
  close(output[1]);
  close(failure[1]);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(forkErrno);
    close(output[0]);
    close(failure[0]);
    return false;
  }
  int execErrno = 0;
  ssize_t n;
  do
    n = read(failure[0], &execErrno, sizeof execErrno);
  while (n < 0 && errno == EINTR);
  close(failure[0]);
  if (n == sizeof execErrno) {
    waitpid(pid, nullptr, 0);
    close(output[0]);
    *error = std::strerror(execErrno);
    return false;
  }
  fcntl(output[0], F_SETFL, O_NONBLOCK);
  child->pid = pid;
  child->outputFd = output[0];
  return true;
}

std::string ChooseOpenVpn(EngineLog& log) {
  const char* chosen = getenv("SORVANEVPN_OPENVPN");
  if (!chosen || !*chosen)
    return kDefaultOpenVpn;
  if (RunsElevated()) {
    log.Engine("ignoring SORVANEVPN_OPENVPN: the engine runs with privileges its caller lacks");
    return kDefaultOpenVpn;
  }
  return chosen;
}

bool IsReadableFile(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular)
    *error = "not a regular file";
  return regular;
}

class Session {
public:
  Session(const EngineOptions& options, EngineLog& log, Credentials credentials, platform::NamedEvent& exitEvent)
      : m_options(options), m_log(log), m_credentials(std::move(credentials)), m_exitEvent(exitEvent),
        m_tracker(Clock::now()) {}

  int Run(const std::string& openvpnPath) {
    std::string error;
    if (!m_management.Listen(&error)) {
      m_log.Engine("cannot set up the management socket: " + error);
      return kExitInternal;
    }
    std::vector<std::string> args = BuildOpenVpnArgs(openvpnPath, m_options, m_management.SocketPath());
    m_log.Engine("starting " + JoinForLog(args));
    if (!SpawnOpenVpn(args, &m_child, &error)) {
      m_log.Engine("cannot start openvpn (" + openvpnPath + "): " + error);
      return kExitNoOpenVpn;
    }
    WriteStatus();
    Loop();
    FinishManagement();
    WriteStatus();
    ExitDecision decision = m_tracker.Decide(m_childExit);
    m_log.Engine(decision.message + "; exit code " + std::to_string(decision.code));
    return decision.code;
  }

private:
  void Loop() {
    auto nextStatus = Clock::now() + std::chrono::seconds(m_options.statusInterval);
    std::optional<Clock::time_point> exitedAt;
    while (true) {
      auto now = Clock::now();
      if (!m_childDone)
        ReapChild();
      if (m_childDone) {
        if (!exitedAt)
          exitedAt = now;
        if (m_child.outputFd < 0 || now - *exitedAt >= kDrainAfterExit)
          break;
      }
      CheckStopRequests(now);
      if (now >= nextStatus) {
        RequestStatus(now);
        nextStatus += std::chrono::seconds(m_options.statusInterval);
        if (nextStatus < now)
          nextStatus = now + std::chrono::seconds(m_options.statusInterval);
      }
      if (m_statusAskedAt && now - *m_statusAskedAt >= kStatusReplyWait) {
        m_statusAskedAt.reset();
        WriteStatus();
      }
      PollOnce();
    }
    if (m_child.outputFd >= 0) {
      DrainOutput();
      close(m_child.outputFd);
      m_child.outputFd = -1;
    }
  }

  void ReapChild() {
    int status = 0;
    pid_t r = waitpid(m_child.pid, &status, WNOHANG);
    if (r != m_child.pid)
      return;
    m_childDone = true;
    if (WIFSIGNALED(status))
      m_childExit = {true, WTERMSIG(status)};
    else
      m_childExit = {false, WEXITSTATUS(status)};
  }

  void CheckStopRequests(Clock::time_point now) {
    if (m_tracker.PendingStop() == ConnectionTracker::StopReason::None) {
      if (m_exitEvent.IsSignalled()) {
        m_log.Engine("the exit event \"" + m_exitEvent.Name() + "\" is signalled: stopping openvpn with SIGTERM");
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
    if (!m_stopSentAt) {
      m_stopSentAt = now;
      if (m_management.Attached())
        m_management.Send("signal SIGTERM");
      else
        kill(m_child.pid, SIGTERM);
    } else if (!m_killed && now - *m_stopSentAt >= kStopGrace) {
      m_log.Engine("openvpn did not end within " + std::to_string(kStopGrace.count()) + " s of SIGTERM: killing it");
      kill(m_child.pid, SIGKILL);
      m_killed = true;
    }
  }

  void PollOnce() {
    pollfd fds[4];
    int count = 0;
    auto add = [&](int fd) {
      fds[count] = {fd, POLLIN, 0};
      return count++;
    };
    int signalIndex = add(g_signalPipe[0]);
    int outputIndex = m_child.outputFd >= 0 ? add(m_child.outputFd) : -1;
    int listenIndex = m_management.ListenFd() >= 0 ? add(m_management.ListenFd()) : -1;
    int managementIndex = m_management.Fd() >= 0 ? add(m_management.Fd()) : -1;
    int ready = poll(fds, count, static_cast<int>(kTick.count()));
    if (ready <= 0)
      return;
    if (fds[signalIndex].revents) {
      unsigned char sig = 0;
      while (read(g_signalPipe[0], &sig, 1) == 1)
        if (m_tracker.PendingStop() == ConnectionTracker::StopReason::None) {
          m_log.Engine(std::string("received ") + sigabbrev_np(sig) + ": stopping openvpn with SIGTERM");
          m_tracker.RequestStop(ConnectionTracker::StopReason::User);
        }
    }
    if (outputIndex >= 0 && fds[outputIndex].revents)
      ReadOutput();
    if (listenIndex >= 0 && fds[listenIndex].revents && m_management.Accept())
      m_tracker.OnManagementAttached();
    if (managementIndex >= 0 && fds[managementIndex].revents)
      ReadManagement();
  }

  void ReadOutput() {
    char buffer[8192];
    ssize_t n = read(m_child.outputFd, buffer, sizeof buffer);
    if (n > 0) {
      m_output.Feed(buffer, static_cast<size_t>(n), [this](std::string_view line) { LogOutput(line); });
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      m_output.Flush([this](std::string_view line) { LogOutput(line); });
      close(m_child.outputFd);
      m_child.outputFd = -1;
    }
  }

  void DrainOutput() {
    char buffer[8192];
    ssize_t n;
    while ((n = read(m_child.outputFd, buffer, sizeof buffer)) > 0)
      m_output.Feed(buffer, static_cast<size_t>(n), [this](std::string_view line) { LogOutput(line); });
    m_output.Flush([this](std::string_view line) { LogOutput(line); });
  }

  // openvpn echoes every management command; the status poll every few
  // seconds would bury the rest of the log.
  void LogOutput(std::string_view line) {
    constexpr std::string_view kStatusEcho = "MANAGEMENT: CMD 'status'";
    if (line.size() >= kStatusEcho.size() && line.substr(line.size() - kStatusEcho.size()) == kStatusEcho)
      return;
    m_log.Raw(line);
  }

  void ReadManagement() {
    char buffer[8192];
    ssize_t n = recv(m_management.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      m_management.lines.Feed(buffer, static_cast<size_t>(n),
                              [this](std::string_view line) { OnManagementLine(line); });
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      m_management.Close();
    }
  }

  // openvpn may still have a last state to tell after it ended.
  void FinishManagement() {
    while (m_management.Attached()) {
      pollfd fd = {m_management.Fd(), POLLIN, 0};
      if (poll(&fd, 1, 0) <= 0)
        break;
      ReadManagement();
    }
  }

  void OnManagementLine(std::string_view line) {
    using Kind = ManagementEvent::Kind;
    ManagementEvent event = ParseManagementLine(line);
    switch (event.kind) {
    case Kind::Hold:
      // Notifications are switched on before openvpn leaves the hold, so no
      // state is missed; restarts then go on without waiting for us.
      if (!m_holdReleased) {
        m_management.Send("state on");
        m_management.Send("hold off");
      }
      m_management.Send("hold release");
      m_holdReleased = true;
      break;
    case Kind::NeedPassword:
      if (event.text != "Auth") {
        m_log.Engine("openvpn asks for the '" + event.text + "' password, which the engine does not have");
        m_tracker.RequestStop(ConnectionTracker::StopReason::UnsupportedPrompt);
      } else if (m_tracker.AuthFailed()) {
        m_tracker.RequestStop(ConnectionTracker::StopReason::AuthFailed);
      } else {
        m_management.Send("username \"Auth\" " + QuoteManagementArg(m_credentials.user));
        m_management.Send("password \"Auth\" " + QuoteManagementArg(m_credentials.password));
      }
      break;
    case Kind::PasswordFailed:
      m_log.Engine("the server refused the user name or password");
      m_tracker.OnAuthFailed();
      break;
    case Kind::State:
      if (m_tracker.OnState(event.text, Clock::now())) {
        m_status.state = event.text;
        WriteStatus();
        if (event.text == "CONNECTED")
          RequestStatus(Clock::now());
      }
      break;
    case Kind::Fatal:
      m_tracker.OnFatal(event.text);
      break;
    case Kind::Counter:
      (event.tunRead ? m_status.tunRead : m_status.tunWrite) = event.value;
      break;
    case Kind::End:
      if (m_statusAskedAt) {
        m_statusAskedAt.reset();
        WriteStatus();
      }
      break;
    case Kind::Error:
      m_log.Engine("openvpn's management interface answered: ERROR: " + event.text);
      break;
    case Kind::Success:
    case Kind::Other:
      break;
    }
  }

  // Fresh counters come with the reply; without a management connection the
  // file is written at once with what is known.
  void RequestStatus(Clock::time_point now) {
    if (m_management.Attached() && !m_childDone) {
      if (!m_statusAskedAt) {
        m_statusAskedAt = now;
        m_management.Send("status");
      }
    } else {
      WriteStatus();
    }
  }

  void WriteStatus() {
    std::string error;
    if (WriteFileAtomically(m_options.statusPath, FormatStatusText(m_status), &error)) {
      m_statusFailureLogged = false;
    } else if (!m_statusFailureLogged) {
      m_log.Engine("cannot write the status file " + m_options.statusPath + ": " + error);
      m_statusFailureLogged = true;
    }
  }

  const EngineOptions& m_options;
  EngineLog& m_log;
  Credentials m_credentials;
  platform::NamedEvent& m_exitEvent;
  ConnectionTracker m_tracker;
  ManagementEndpoint m_management;
  Child m_child;
  LineBuffer m_output;
  TunnelStatus m_status;
  ChildExit m_childExit;
  bool m_childDone = false;
  bool m_holdReleased = false;
  bool m_killed = false;
  bool m_statusFailureLogged = false;
  std::optional<Clock::time_point> m_stopSentAt;
  std::optional<Clock::time_point> m_statusAskedAt;
};

} // namespace

int RunEngine(const std::vector<std::string>& args) {
  ParseResult parsed = ParseEngineArgs(args);
  EngineLog log;
  if (!parsed.options.logPath.empty()) {
    std::string error;
    if (!log.Open(parsed.options.logPath, &error)) {
      std::fprintf(stderr, "sorvanevpn: cannot open the log %s: %s\n", parsed.options.logPath.c_str(), error.c_str());
      return kExitBadArguments;
    }
  }
  if (!parsed.ok) {
    log.Engine("bad command line: " + parsed.error + "; exit code " + std::to_string(kExitBadArguments));
    std::fprintf(stderr, "sorvanevpn: bad command line: %s\n", parsed.error.c_str());
    return kExitBadArguments;
  }
  const EngineOptions& options = parsed.options;
  log.Engine("engine started: " + JoinForLog(args));

  auto fail = [&log](int code, const std::string& text) {
    log.Engine(text + "; exit code " + std::to_string(code));
    return code;
  };

  std::string error;
  if (!InstallStopSignals(&error))
    return fail(kExitInternal, "cannot watch for stop signals: " + error);
  platform::NamedEvent exitEvent(options.exitEventName);
  if (!exitEvent.Open(&error))
    return fail(kExitInternal, "cannot open the exit event \"" + options.exitEventName + "\": " + error);

  std::string openvpn = ChooseOpenVpn(log);
  if (openvpn.empty() || openvpn[0] != '/')
    return fail(kExitNoOpenVpn, "SORVANEVPN_OPENVPN must be an absolute path, not \"" + openvpn + "\"");
  if (access(openvpn.c_str(), X_OK) != 0)
    return fail(kExitNoOpenVpn, "openvpn is missing: " + openvpn + ": " + std::strerror(errno));

  if (!IsReadableFile(options.configPath, &error))
    return fail(kExitBadConfig, "cannot read the profile " + options.configPath + ": " + error);
  Credentials credentials;
  if (!ReadCredentialsFile(options.credentialsPath, &credentials, &error))
    return fail(kExitBadConfig, error);

  std::string privilege;
  if (!PrepareNetworkPrivilege(&privilege))
    return fail(kExitNoPrivilege, "no privilege to create the tunnel: " + privilege);
  log.Engine(privilege);

  return Session(options, log, std::move(credentials), exitEvent).Run(openvpn);
}

} // namespace engine
