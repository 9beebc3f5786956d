/*
 * Has a local service run a VPN tunnel and follows it to its end. RunEngine checks the command
 * line, reads the profile and credentials, sends them as one request over a Unix socket and hands
 * the connection to Session. Session's loop turns reply lines into log entries and status file
 * writes, and turns a signal or the exit event into a stop request. Signals reach that loop
 * through a global pipe, which has to exist before the handlers are installed. Questions about the
 * kill switch and always-on go through AskService instead, with the answer on standard output.
 */
#include "Engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Credentials.h"
#include "EngineLog.h"
#include "EngineOptions.h"
#include "ExitCodes.h"
#include "ServiceProtocol.h"
#include "StatusFile.h"
#include "platform/NamedEvent.h"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;
// How often the exit event is looked at when it cannot be watched.
constexpr auto kTick = std::chrono::milliseconds(100);

// OnStopSignal writes the signal number to end 1 and Session::PollOnce reads it from end 0. Global
// because a signal handler is given no object to work on.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write, which is allowed in signal context. errno is put back because the
// interrupted code may be about to read its own value.
void OnStopSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

bool InstallStopSignals(std::string* error) {
  // Made before the handlers, which would otherwise write to descriptor -1. Non-blocking matters
  // at both ends: a full pipe cannot hang the handler, and PollOnce can read until the pipe is
  // empty.
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted reads resume by themselves, but Linux does not restart poll even with this flag,
  // so the session's wait still ends on a signal.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sigaction(sig, &action, nullptr);
  return true;
}

// Puts a backslash before each quote and backslash, so a"b becomes "a\"b".
std::string QuoteArg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// Quotes only the arguments that would be unclear once joined by spaces: run, my file and an empty
// one give run "my file" "".
std::string JoinForLog(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty())
      text += ' ';
    bool plain = !arg.empty() && arg.find_first_of(" \t\"'\\") == std::string::npos;
    text += plain ? arg : QuoteArg(arg);
  }
  return text;
}

// The profile, read once; bounded so a wrong path cannot fill memory.
bool ReadProfile(const std::string& path, std::string* text, std::string* error) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here. The type check that
  // follows uses the descriptor, so it concerns the very file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "not a regular file";
    return false;
  }
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0)
      text->append(buffer, static_cast<size_t>(n));
    // Tested after each chunk, so the text passes the limit by at most one buffer, 8192 bytes,
    // before reading is given up.
    if (text->size() > kMaxProfileSize) {
      close(fd);
      *error = "larger than " + std::to_string(kMaxProfileSize / 1024) + " KiB";
      return false;
    }
  }
  // Kept before close, which may change errno.
  int readErrno = errno;
  close(fd);
  if (n < 0) {
    *error = std::strerror(readErrno);
    return false;
  }
  return true;
}

// A variable that is set but empty counts as unset.
std::string ServiceSocketPath() {
  const char* chosen = getenv(kServiceSocketVariable);
  return chosen && *chosen ? chosen : kDefaultServiceSocket;
}

// Returns a connected descriptor that the caller has to close, or -1 with the reason in error.
int ConnectToService(const std::string& path, std::string* error) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating null must fit: with the 108-byte field of
  // Linux, the longest path has 107 characters and the copy below moves 108 bytes.
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path is too long";
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = std::strerror(errno);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may take only part of the data, so the view shrinks by what was sent: after 3 of
// 5 bytes the last 2 remain. MSG_NOSIGNAL turns a closed peer into a false result instead of a
// SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Follows one tunnel that the service runs for this engine: relays its lines
// into the log and the status file, and passes stop requests on.
class Session {
public:
  Session(const EngineOptions& options, EngineLog& log, platform::NamedEvent& exitEvent, int fd)
      : m_options(options), m_log(log), m_exitEvent(exitEvent), m_exitWatch(exitEvent), m_fd(fd),
        m_lines(kMaxProtocolLine) {}
  // The session owns the socket it was given, so the code that made it must not close it as well.
  ~Session() { close(m_fd); }

  // Goes round until an END line sets m_end or PollOnce reports the connection lost. The result is
  // the code from the END line, or kExitOpenVpnFailed when none came.
  int Run() {
    WriteStatus();
    auto nextStatus = Clock::now() + std::chrono::seconds(m_options.statusInterval);
    while (!m_end) {
      CheckStopRequests();
      if (!PollOnce(nextStatus))
        break;
      auto now = Clock::now();
      if (now >= nextStatus) {
        WriteStatus();
        // Counted from now and not from the missed deadline, so a late round is not followed by a
        // burst of writes.
        nextStatus = now + std::chrono::seconds(m_options.statusInterval);
      }
    }
    // Brings the last byte counts to the file however the loop ended, as a Bytes line alone does
    // not cause a write.
    WriteStatus();
    if (!m_end) {
      m_log.Engine(std::string("the VPN service ended the connection without a result; exit code ") +
                   std::to_string(kExitOpenVpnFailed));
      return kExitOpenVpnFailed;
    }
    m_log.Engine(m_end->text + "; exit code " + std::to_string(m_end->code));
    return m_end->code;
  }

private:
  void CheckStopRequests() {
    if (m_stopSent || !m_exitEvent.IsSignalled())
      return;
    m_log.Engine("the exit event \"" + m_exitEvent.Name() + "\" is signalled: stopping openvpn with SIGTERM");
    SendStop();
  }

  // The flag is set before sending, so signals and the exit event together lead to one attempt.
  // The loop goes on afterwards, because the result still has to come from the service.
  void SendStop() {
    m_stopSent = true;
    if (!SendAll(m_fd, "STOP\n"))
      shutdown(m_fd, SHUT_WR); // a closed connection is a stop too
  }

  // Sleeps until the service says something, a signal or the exit event
  // comes, or the next status write is due: an idle tunnel wakes the engine
  // only for those.
  bool PollOnce(Clock::time_point nextStatus) {
    pollfd fds[3] = {{g_signalPipe[0], POLLIN, 0}, {m_fd, POLLIN, 0}, {m_exitWatch.Fd(), POLLIN, 0}};
    // Without a descriptor for the exit event, its entry is left out and the wait is capped at
    // kTick, so that Run gets back to CheckStopRequests about every 100 ms.
    const nfds_t count = m_exitWatch.Fd() >= 0 ? 3 : 2;
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
    // deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextStatus - Clock::now());
    if (m_exitWatch.Fd() < 0)
      wait = std::min<std::chrono::milliseconds>(wait, kTick);
    // A deadline already 5 ms past gives -5, which poll would take as waiting forever, hence the
    // floor of 0.
    int ready = poll(fds, count, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
    // A timeout or an interrupted poll is not a lost connection. After a signal, its byte is
    // waiting in the pipe for the next round.
    if (ready <= 0)
      return true;
    // This only quiets the watch; the next round's CheckStopRequests looks at the event and
    // decides.
    if (count == 3 && fds[2].revents)
      m_exitWatch.Drain();
    if (fds[0].revents) {
      unsigned char sig = 0;
      // Empties the pipe even after a stop was sent, since a byte left behind would make each
      // later poll return at once.
      while (read(g_signalPipe[0], &sig, 1) == 1)
        if (!m_stopSent) {
          m_log.Engine(std::string("received SIG") + sigabbrev_np(sig) + ": stopping openvpn with SIGTERM");
          SendStop();
        }
    }
    if (fds[1].revents) {
      char buffer[8192];
      // The socket itself is blocking, so MSG_DONTWAIT keeps a false wake-up from stalling the
      // loop; that case gives EAGAIN and the session goes on.
      ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0)
        m_lines.Feed(buffer, static_cast<size_t>(n), [this](std::string_view line) { OnLine(line); });
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        return false;
    }
    return true;
  }

  void OnLine(std::string_view line) {
    using Kind = ServiceReply::Kind;
    // One buffer can hold lines after the END line; they are dropped so that the first result
    // stands.
    if (m_end)
      return;
    ServiceReply reply = ParseReplyLine(line);
    switch (reply.kind) {
    case Kind::Log:
      m_log.Raw(reply.text);
      break;
    case Kind::Note:
      m_log.Engine(reply.text);
      break;
    case Kind::State:
      // Written at once so that readers see a new state without waiting for the interval, but a
      // repeated state costs no write.
      if (reply.text != m_status.state) {
        m_status.state = reply.text;
        WriteStatus();
      }
      break;
    case Kind::Warning:
      // Each warning text is kept once, in order of arrival, however often the service repeats it.
      if (std::find(m_status.warnings.begin(), m_status.warnings.end(), reply.text) == m_status.warnings.end()) {
        m_status.warnings.push_back(reply.text);
        WriteStatus();
      }
      break;
    case Kind::Bytes:
      // Only stored here; the counts go out with the next status write.
      m_status.tunRead = reply.read;
      m_status.tunWrite = reply.written;
      break;
    case Kind::End:
      m_end = reply;
      break;
    case Kind::Bad:
      break;
    }
  }

  // A failed write never ends the session. It is logged once, and again only if a write has
  // succeeded in between, so a full disk does not fill the log with one line per interval.
  void WriteStatus() {
    std::string error;
    if (WriteFileAtomically(m_options.statusPath, FormatStatusText(m_status), &error)) {
      m_statusFailureLogged = false;
    } else if (!m_statusFailureLogged) {
      m_log.Engine("cannot write the status file " + m_options.statusPath + ": " + error);
      m_statusFailureLogged = true;
    }
  }

  // Held by reference, so the options, log and exit event must outlive the session; in RunEngine
  // they are locals that last until Run returns.
  const EngineOptions& m_options;
  EngineLog& m_log;
  platform::NamedEvent& m_exitEvent;
  // Made before the first look at the event: a signal after that look wakes the poll.
  platform::NamedEventWatch m_exitWatch;
  int m_fd;
  // Keeps an unfinished line between reads, as a recv may end in the middle of one.
  LineBuffer m_lines;
  TunnelStatus m_status;
  // Empty until the END line arrives, which is also what keeps Run's loop going.
  std::optional<ServiceReply> m_end;
  bool m_stopSent = false;
  bool m_statusFailureLogged = false;
};

TunnelOptions ToTunnelOptions(const EngineOptions& o) {
  TunnelOptions t;
  t.remoteHost = o.remoteHost;
  t.remotePort = o.remotePort;
  t.remapUsr1 = o.remapUsr1;
  t.keepalive = o.keepalive;
  t.redirectGateway = o.redirectGateway;
  t.socksProxy = o.socksProxy;
  t.blockWithoutVpn = o.blockWithoutVpn;
  t.forwardedTrafficFree = o.forwardedTrafficFree;
  // An unset verb leaves the default of TunnelOptions. The cap is silent here; RunEngine logs it.
  if (o.verb)
    t.verb = std::min(*o.verb, kMaxVerb);
  return t;
}

} // namespace

namespace {

// Sends a question to the service and prints its notes (standard error) and
// its answer (standard output).
int AskService(const std::string& question) {
  std::string error;
  int fd = ConnectToService(ServiceSocketPath(), &error);
  if (fd < 0) {
    std::fprintf(stderr, "sorvanevpn: the VPN service is unreachable at %s: %s\n", ServiceSocketPath().c_str(),
                 error.c_str());
    return kExitNoPrivilege;
  }
  if (!SendAll(fd, question)) {
    close(fd);
    std::fprintf(stderr, "sorvanevpn: the VPN service closed the connection\n");
    return kExitNoPrivilege;
  }
  LineBuffer lines(kMaxProtocolLine);
  std::optional<ServiceReply> end;
  char buffer[4096];
  ssize_t n;
  // Stops at the END line without waiting for the service to close. An interrupted read has n
  // below 0 and is simply repeated.
  while (!end && ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
    if (n <= 0)
      continue;
    lines.Feed(buffer, static_cast<size_t>(n), [&end](std::string_view line) {
      ServiceReply reply = ParseReplyLine(line);
      if (reply.kind == ServiceReply::Kind::Note)
        std::fprintf(stderr, "%s\n", reply.text.c_str());
      else if (reply.kind == ServiceReply::Kind::End && !end)
        end = reply;
    });
  }
  close(fd);
  if (!end) {
    std::fprintf(stderr, "sorvanevpn: the VPN service ended the connection without an answer\n");
    return kExitNoPrivilege;
  }
  // kExitStopped marks a real answer. With another code the text is an error and goes to standard
  // error, so standard output carries nothing but answers.
  if (end->code != kExitStopped) {
    std::fprintf(stderr, "sorvanevpn: %s\n", end->text.c_str());
    return end->code;
  }
  std::printf("%s\n", end->text.c_str());
  return kExitStopped;
}

} // namespace

int AskAboutKillSwitch(const std::string& what, bool all) {
  if (what != "status" && what != "lift") {
    std::fprintf(stderr, "sorvanevpn: --kill-switch takes status or lift, and --all for every user's\n");
    return kExitBadArguments;
  }
  // Only status and lift get past the check above, so whatever is not lift is status.
  return AskService(FormatQuestion(what == "lift" ? KillSwitchQuestion::Lift : KillSwitchQuestion::Status, all));
}

int AskAboutAlwaysOn(const std::vector<std::string>& words) {
  const std::string what = words.empty() ? "" : words[0];
  if (what == "status" && words.size() == 1)
    return AskService(FormatAlwaysOnRequest(AlwaysOnQuestion::Status));
  if (what == "off" && words.size() == 1)
    return AskService(FormatAlwaysOnRequest(AlwaysOnQuestion::Off));
  // The second word has been compared by now, so a size of 2 alone tells that the forwarded
  // traffic option was given.
  if (what == "on" && (words.size() == 1 || (words.size() == 2 && words[1] == "--forwarded-traffic-free")))
    return AskService(FormatAlwaysOnRequest(AlwaysOnQuestion::On, words.size() == 2));
  if (what == "allow" && words.size() == 1) {
    // The list on standard input, one "api|server <host> <port>" a line.
    std::string text;
    char buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
      text.append(buffer, got);
      // Checked while reading, so endless input is refused instead of filling memory.
      if (text.size() > kMaxAllowList) {
        std::fprintf(stderr, "sorvanevpn: the allow list is longer than %zu bytes\n", kMaxAllowList);
        return kExitBadArguments;
      }
    }
    std::vector<AllowEntry> entries;
    std::string error;
    // Parsed here first, so a malformed list is refused before the service is contacted.
    if (!ParseAllowList(text, &entries, &error)) {
      std::fprintf(stderr, "sorvanevpn: %s\n", error.c_str());
      return kExitBadArguments;
    }
    return AskService(FormatAlwaysOnRequest(AlwaysOnQuestion::Allow, false, entries));
  }
  std::fprintf(stderr, "sorvanevpn: --always-on takes status, on [--forwarded-traffic-free], off or allow "
                       "(the list on standard input)\n");
  return kExitBadArguments;
}

int RunEngine(const std::vector<std::string>& args) {
  // A question about the kill switch, asked by the client or a user: the
  // answer ("blocking" or "open") on standard output; with --all about
  // every user's blocks (an administrator's).
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "--all")) && args[0] == "--kill-switch")
    return AskAboutKillSwitch(args[1], args.size() == 3);
  // Always requiring the VPN (machine-wide): its state, turning it on or off
  // (the service asks for an administrator), or the servers to let out.
  if (!args.empty() && args[0] == "--always-on")
    return AskAboutAlwaysOn(std::vector<std::string>(args.begin() + 1, args.end()));
  ParseResult parsed = ParseEngineArgs(args);
  EngineLog log;
  // Opened before parsed.ok is looked at, so that a bad command line is also reported in the log
  // when a log path was parsed.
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

  // Logs the reason with the same code that it returns, so the log's last line matches the exit
  // status.
  auto fail = [&log](int code, const std::string& text) {
    log.Engine(text + "; exit code " + std::to_string(code));
    return code;
  };

  std::string error;
  // Installed before the slower preparation: a signal that comes during it waits in the pipe and
  // is acted on in the session's first poll.
  if (!InstallStopSignals(&error))
    return fail(kExitInternal, "cannot watch for stop signals: " + error);
  platform::NamedEvent exitEvent(options.exitEventName);
  if (!exitEvent.Open(&error))
    return fail(kExitInternal, "cannot open the exit event \"" + options.exitEventName + "\": " + error);

  TunnelRequest request;
  request.options = ToTunnelOptions(options);
  if (!ReadProfile(options.configPath, &request.profile, &error))
    return fail(kExitBadConfig, "cannot read the profile " + options.configPath + ": " + error);
  Credentials credentials;
  // The result is checked only after the unlink, so a file with unusable content is deleted too.
  bool credentialsRead = ReadCredentialsFile(options.credentialsPath, &credentials, &error);
  // Read once: the secret does not stay on disk while the tunnel runs.
  if (unlink(options.credentialsPath.c_str()) != 0 && errno != ENOENT)
    log.Engine("cannot delete the credentials file " + options.credentialsPath + ": " + std::strerror(errno));
  if (!credentialsRead)
    return fail(kExitBadConfig, error);
  request.user = std::move(credentials.user);
  request.password = std::move(credentials.password);
  Wipe(credentials.password);

  if (options.verb && *options.verb > kMaxVerb)
    log.Engine("--verb " + std::to_string(*options.verb) + " is lowered to " + std::to_string(kMaxVerb) +
               ": above it openvpn logs packet contents");
  if (options.scriptSecurity || options.upScript)
    log.Engine("--script-security and --up are ignored: the VPN service never runs scripts");

  std::string socketPath = ServiceSocketPath();
  int fd = ConnectToService(socketPath, &error);
  if (fd < 0)
    return fail(kExitNoPrivilege, "cannot reach the VPN service sorvanevpnd at " + socketPath + ": " + error +
                                      " (is it installed and its socket enabled?)");
  // The request's own password is wiped as soon as the wire text exists, and the wire text once it
  // has been sent.
  std::string wire = FormatRequest(request);
  Wipe(request.password);
  // A service that refuses early may close before reading it all; its answer
  // is still there to read.
  SendAll(fd, wire);
  Wipe(wire);
  log.Engine("the VPN service at " + socketPath + " has the request");
  return Session(options, log, exitEvent, fd).Run();
}

} // namespace engine
