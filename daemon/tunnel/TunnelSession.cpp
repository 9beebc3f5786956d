#include "tunnel/TunnelSession.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dns/DnsControl.h"
#include "Credentials.h"
#include "ExitCodes.h"
#include "firewall/Ipv6Guard.h"
#include "firewall/KillSwitch.h"
#include "management/ConnectionTracker.h"
#include "management/ManagementProtocol.h"
#include "management/ManagementSession.h"
#include "network/NetworkWatch.h"
#include "profile/OpenVpnCommand.h"
#include "profile/ProfilePolicy.h"
#include "ServiceLog.h"
#include "firewall/Nft.h"
#include "ServiceProtocol.h"
#include "tunnel/TunnelDevice.h"
#include "tunnel/TunnelRecords.h"

namespace vpnd {

namespace {

using engine::LineBuffer;
using engine::Wipe;
using engine::ServiceReply;
using management::ChildExit;
using management::Clock;
using management::ConnectionTracker;
using management::ExitDecision;
using management::ManagementEvent;
using management::QuoteManagementArg;

// How often openvpn's end is looked for where the kernel cannot tell it
// (no pidfd); otherwise the loop sleeps until something happens.
constexpr auto kReapTick = std::chrono::milliseconds(100);
// openvpn sends its exit notification and waits for the peer about a second.
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kStatusEvery = std::chrono::seconds(1);
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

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

// The management socket openvpn connects to, in the tunnel's root-only folder.
class ManagementEndpoint {
public:
  ~ManagementEndpoint() {
    if (m_listenFd >= 0)
      close(m_listenFd);
    if (m_fd >= 0)
      close(m_fd);
  }

  bool Listen(const std::string& path, std::string* error) {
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
    return true;
  }

  int ListenFd() const { return m_listenFd; }
  int Fd() const { return m_fd; }
  bool Attached() const { return m_fd >= 0; }

  // Takes openvpn's connection (checked to be root's, like the folder); only
  // the first one is served.
  bool Accept() {
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return false;
    ucred cred = {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != 0) {
      close(fd);
      return false;
    }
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
    Wipe(line); // may hold the password
  }

  void Close() {
    if (m_fd >= 0)
      close(m_fd);
    m_fd = -1;
  }

  LineBuffer lines;

private:
  int m_listenFd = -1;
  int m_fd = -1;
};

struct Child {
  pid_t pid = -1;
  int outputFd = -1;
};

// Starts openvpn with its output on a pipe, in the tunnel's folder, with a
// fixed environment and no descriptor of the service's but its own. It gets
// SIGTERM when the thread that started it ends, however the service ends.
bool SpawnOpenVpn(const std::vector<std::string>& args, const std::string& folder, Child* child, std::string* error) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = OpenVpnEnvironment();
  std::vector<char*> envp;
  for (std::string& item : environment)
    envp.push_back(item.data());
  envp.push_back(nullptr);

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
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
      signal(sig, SIG_DFL);
    if (chdir(folder.c_str()) != 0)
      _exit(127);
    execve(argv[0], argv.data(), envp.data());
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

// The field after the nth comma of a management line's body.
std::string Field(std::string_view text, int index) {
  for (int i = 0; i < index; ++i) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos)
      return {};
    text.remove_prefix(comma + 1);
  }
  return std::string(text.substr(0, text.find(',')));
}

class Tunnel : private management::ManagementHost {
public:
  Tunnel(Caller& caller, engine::TunnelRequest& request, bool tap, TunnelFolder& folder, int shutdownFd,
         std::string who, DnsControl* dns, KillSwitchHold* killSwitch = nullptr, Ipv6Guard* ipv6Guard = nullptr)
      : m_caller(caller), m_request(request), m_tap(tap), m_folder(folder), m_shutdownFd(shutdownFd),
        m_who(std::move(who)),
        m_dns(dns && !dns->UpCommand().empty() ? dns : nullptr), m_tracker(Clock::now()), m_killSwitch(killSwitch),
        m_ipv6Guard(request.options.redirectGateway ? ipv6Guard : nullptr),
        m_networkWake(SystemNetworkEvents().Listen()), m_seenChanges(SystemNetworkEvents().changes.load()),
        m_seenResumes(SystemNetworkEvents().resumes.load()) {}

  ~Tunnel() {
    Wipe(m_request.password);
    SystemNetworkEvents().Unlisten(m_networkWake);
    if (m_pidFd >= 0)
      close(m_pidFd);
  }

  // The engine sent STOP (not: its connection ended, which an engine that
  // crashed does too).
  bool EngineAskedToStop() const { return m_callerStopped && !m_caller.ReadEnded(); }

  engine::ExitCode Run(const std::string& openvpnPath, std::string* endText) {
    std::string error;
    if (!m_management.Listen(m_folder.ManagementPath(), &error)) {
      *endText = "the VPN service cannot set up openvpn's management socket: " + error;
      return engine::kExitInternal;
    }
    if (!NewTunnelDeviceName(&m_deviceName, &error)) {
      *endText = "the VPN service cannot name the tunnel's device: " + error;
      return engine::kExitInternal;
    }
    m_folder.RecordDevice(m_deviceName, 0);
    std::vector<std::string> args =
        BuildOpenVpnArgs(openvpnPath, m_request.options, m_folder.ProfilePath(), m_folder.ManagementPath(),
                         {m_deviceName, m_tap}, {}, m_dns ? m_dns->UpCommand() : "");
    m_caller.Note("starting " + JoinForLog(args));
    if (!SpawnOpenVpn(args, m_folder.Path(), &m_child, &error)) {
      *endText = "cannot start openvpn (" + openvpnPath + "): " + error;
      return engine::kExitNoOpenVpn;
    }
    m_folder.RecordPid(m_child.pid);
    m_pidFd = static_cast<int>(syscall(SYS_pidfd_open, m_child.pid, 0));
    ServiceLog("started openvpn " + std::to_string(m_child.pid) + " for " + m_who);
    Loop();
    FinishManagement();
    ReleaseDns();
    if (m_ipv6Guard)
      for (const std::string& line : m_ipv6Guard->Remove(GuardId()))
        m_caller.Note(line);
    if (m_childExit.signalled)
      for (const std::string& line : m_folder.UndoNetworkChanges()) {
        m_caller.Note("openvpn was killed: " + line);
        ServiceLog("openvpn " + std::to_string(m_child.pid) + " was killed: " + line);
      }
    ExitDecision decision = m_tracker.Decide(m_childExit);
    *endText = decision.message;
    return static_cast<engine::ExitCode>(decision.code);
  }

private:
  // Acts on what is due, then sleeps until one of the descriptors has
  // something or the next deadline comes: an idle tunnel wakes only for the
  // byte counts once a second.
  void Loop() {
    auto nextStatus = Clock::now() + kStatusEvery;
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
      if (m_caller.Gone())
        StopForCaller("the engine's connection ended");
      CheckNetwork();
      CheckStopRequests(now);
      m_session.Tick(now);
      if (now >= nextStatus) {
        RequestStatus(now);
        nextStatus = now + kStatusEvery;
      }

      std::optional<Clock::time_point> wake;
      auto until = [&wake](Clock::time_point at) {
        if (!wake || at < *wake)
          wake = at;
      };
      if (m_childDone) {
        until(*exitedAt + kDrainAfterExit);
      } else {
        if (m_pidFd < 0)
          until(now + kReapTick);
        if (m_management.Attached())
          until(nextStatus);
        if (auto deadline = m_tracker.NextDeadline())
          until(*deadline);
        if (m_stopSentAt && !m_killed)
          until(*m_stopSentAt + kStopGrace);
      }
      int timeout = -1;
      if (wake)
        timeout = static_cast<int>(
            std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count(), 0));
      PollOnce(timeout);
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
      if (auto reason = m_tracker.CheckDeadlines(now); reason != ConnectionTracker::StopReason::None) {
        m_caller.Note(reason == ConnectionTracker::StopReason::Unreachable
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
        m_session.Stop();
      else
        kill(m_child.pid, SIGTERM);
    } else if (!m_killed && now - *m_stopSentAt >= kStopGrace) {
      m_caller.Note("openvpn did not end within " + std::to_string(kStopGrace.count()) + " s of SIGTERM: killing it");
      kill(m_child.pid, SIGKILL);
      m_killed = true;
    }
  }

  // A tunnel that was up is started over at once when the system resumed or
  // the way to its server came back or moved; the engine ends and the client
  // connects again as after any end, instead of openvpn waiting minutes for
  // its keep-alive to notice.
  void CheckNetwork() {
    NetworkEvents& events = SystemNetworkEvents();
    std::uint64_t resumes = events.resumes.load();
    std::uint64_t changes = events.changes.load();
    if (resumes == m_seenResumes && changes == m_seenChanges)
      return;
    std::optional<std::string> reason;
    if (resumes != m_seenResumes)
      reason = m_restart.OnResume();
    if (changes != m_seenChanges && !m_remote.empty()) {
      std::optional<std::string> changed = m_restart.OnNetworkChange(LookUpUnderlay(m_remote, m_device));
      if (!reason)
        reason = changed;
    }
    m_seenResumes = resumes;
    m_seenChanges = changes;
    if (!reason || m_childDone || m_tracker.PendingStop() != ConnectionTracker::StopReason::None)
      return;
    m_caller.Note(*reason + ": restarting the tunnel");
    ServiceLog(*reason + ": restarting the tunnel of " + m_who);
    m_tracker.RequestStop(ConnectionTracker::StopReason::NetworkChanged);
  }

  void StopForCaller(const char* why, ConnectionTracker::StopReason reason = ConnectionTracker::StopReason::User) {
    if (m_tracker.PendingStop() != ConnectionTracker::StopReason::None)
      return;
    ServiceLog(std::string(why) + ": stopping openvpn " + std::to_string(m_child.pid) + " of " + m_who);
    m_tracker.RequestStop(reason);
  }

  // Descriptors that stay readable once they were (the service's stop, an
  // exited openvpn) are left out once acted on.
  void PollOnce(int timeoutMs) {
    pollfd fds[8];
    int count = 0;
    auto add = [&](int fd) {
      fds[count] = {fd, POLLIN, 0};
      return count++;
    };
    const bool stopping = m_tracker.PendingStop() != ConnectionTracker::StopReason::None;
    int callerIndex = !m_caller.Gone() && !m_callerStopped ? add(m_caller.Fd()) : -1;
    int shutdownIndex = !stopping ? add(m_shutdownFd) : -1;
    int outputIndex = m_child.outputFd >= 0 ? add(m_child.outputFd) : -1;
    int listenIndex = m_management.ListenFd() >= 0 ? add(m_management.ListenFd()) : -1;
    int managementIndex = m_management.Fd() >= 0 ? add(m_management.Fd()) : -1;
    int networkIndex = m_networkWake >= 0 ? add(m_networkWake) : -1;
    int dnsWatch = m_dns ? m_dns->ResolverFileWatch(m_folder.Path()) : -1;
    int dnsIndex = dnsWatch >= 0 ? add(dnsWatch) : -1;
    if (m_pidFd >= 0 && !m_childDone)
      add(m_pidFd); // readable when openvpn ended: the loop reaps it
    int ready = poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (ready <= 0)
      return;
    if (callerIndex >= 0 && fds[callerIndex].revents && m_caller.ReadStop()) {
      m_callerStopped = true;
      StopForCaller(m_caller.ReadEnded() ? "the engine's connection ended" : "the engine asked to stop");
    }
    if (shutdownIndex >= 0 && fds[shutdownIndex].revents)
      StopForCaller("the service is stopping", ConnectionTracker::StopReason::ServiceStopping);
    if (networkIndex >= 0 && fds[networkIndex].revents) {
      std::uint64_t pending = 0;
      [[maybe_unused]] ssize_t n = read(m_networkWake, &pending, sizeof pending); // acted on in the loop's next turn
    }
    if (dnsIndex >= 0 && fds[dnsIndex].revents) {
      bool failed = false;
      TellDns(m_dns->ResolverFileChanged(m_folder.Path(), &failed));
      if (failed)
        m_caller.Send(engine::ReplyLine(ServiceReply::Kind::Warning, engine::kWarningDnsNotSet));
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
      m_output.Feed(buffer, static_cast<size_t>(n), [this](std::string_view line) { OnOutput(line); });
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      m_output.Flush([this](std::string_view line) { OnOutput(line); });
      close(m_child.outputFd);
      m_child.outputFd = -1;
    }
  }

  void DrainOutput() {
    char buffer[8192];
    ssize_t n;
    while ((n = read(m_child.outputFd, buffer, sizeof buffer)) > 0)
      m_output.Feed(buffer, static_cast<size_t>(n), [this](std::string_view line) { OnOutput(line); });
    m_output.Flush([this](std::string_view line) { OnOutput(line); });
  }

  // openvpn echoes every management command; the status poll every second
  // would bury the rest of the log.
  void OnOutput(std::string_view line) {
    constexpr std::string_view kStatusEcho = "MANAGEMENT: CMD 'status'";
    if (line.size() >= kStatusEcho.size() && line.substr(line.size() - kStatusEcho.size()) == kStatusEcho)
      return;
    m_caller.Log(line);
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

  void OnManagementLine(std::string_view line) { m_session.OnLine(line, Clock::now()); }

  // The management session's host.
  void Command(const std::string& command) override { m_management.Send(command); }
  void Note(const std::string& text) override { m_caller.Note(text); }
  void StateChanged(const std::string& name) override {
    m_caller.Send(engine::ReplyLine(ServiceReply::Kind::State, name));
  }
  void Counters(std::uint64_t tunRead, std::uint64_t tunWrite) override {
    m_caller.Send(engine::BytesReply(tunRead, tunWrite));
  }

  bool AcceptState(const ManagementEvent& event, std::string_view line) override {
    // openvpn has opened its device when it sets the addresses; after a
    // restart it may be a new one of the same name.
    if ((event.text == "ASSIGN_IP" || event.text == "CONNECTED") && !ConfirmDevice())
      return false;
    // DNS is in place before the engine hears CONNECTED.
    if (event.text == "CONNECTED") {
      m_remote = Field(line.substr(7), 4);
      m_folder.RecordRemote(m_remote);
      Underlay path = LookUpUnderlay(m_remote, m_device);
      m_restart.OnConnected(path, m_device);
      m_caller.Note("the way to the VPN server: " + Describe(path));
      GuardIpv6();
      ApplyDns();
    } else if (event.text == "RECONNECTING" || event.text == "EXITING") {
      ReleaseDns();
    }
    return true;
  }

  // The device becomes the tunnel's (for the kill switch, the record and
  // the network watch) only once the kernel says openvpn holds it open as a
  // fresh tun/tap device. Anything else stops the tunnel.
  bool ConfirmDevice() {
    if (m_tracker.PendingStop() != ConnectionTracker::StopReason::None)
      return false;
    int index = 0;
    std::string error;
    if (!VerifyTunnelDevice(m_deviceName, m_tap, m_child.pid, &index, &error)) {
      m_caller.Note("the tunnel's device is not the one openvpn was to open (" + error + "): stopping openvpn");
      ServiceLog("device check failed for the tunnel of " + m_who + ": " + error);
      m_tracker.RequestStop(ConnectionTracker::StopReason::DeviceRefused);
      return false;
    }
    if (index == m_deviceIndex)
      return true;
    m_deviceIndex = index;
    m_device = m_deviceName;
    m_folder.RecordDevice(m_device, index);
    // Where the service sets the tunnel's DNS, the kill switch lets DNS
    // through the tunnel only to the servers pushed for it, none before
    // they are known.
    if (m_killSwitch)
      m_killSwitch->Device(m_device, m_dns ? std::optional<std::vector<std::string>>(std::vector<std::string>{})
                                           : std::nullopt);
    return true;
  }

  std::uint64_t GuardId() const { return reinterpret_cast<std::uintptr_t>(this); }

  // The tunnel takes the default route: IPv6 goes only through it from now
  // until it ends (reconnections included), whether it carries IPv6 or not.
  void GuardIpv6() {
    if (!m_ipv6Guard)
      return;
    Ipv6GuardEntry entry;
    entry.device = m_device;
    bool v6 = false;
    // The server openvpn reached, as the management interface said.
    if (!CanonicalAddress(m_remote, &v6).empty() && v6)
      entry.server = {m_remote, FirstHop(m_request.options).port};
    for (const std::string& line : m_ipv6Guard->Add(GuardId(), entry))
      m_caller.Note(line);
  }

  // The DNS openvpn's --up helper reported for this connection, read once:
  // a restart that could not report again applies nothing.
  void ApplyDns() {
    if (!m_dns)
      return;
    std::string path = m_folder.DnsReportPath(), text, error;
    bool exists = false;
    bool read = ReadSmallFile(path, &text, &exists, &error);
    unlink(path.c_str());
    DnsSettings settings;
    bool failed = true;
    if (!read || !exists)
      TellDns({"openvpn's --up helper reported no DNS: DNS not applied"});
    else if (!ParseDnsReport(text, &settings, &error))
      TellDns({"DNS not applied: the report of openvpn's --up helper is unusable: " + error});
    else if (settings.device != m_device)
      TellDns({"DNS not applied: openvpn's --up helper reported it for " + settings.device + ", not for " +
               m_deviceName});
    else {
      failed = false;
      if (m_killSwitch)
        m_killSwitch->Dns(settings.servers);
      TellDns(m_dns->Apply(m_folder.Path(), settings, &failed));
    }
    // The user hears of it: names now go to the machine's resolvers.
    if (failed)
      m_caller.Send(engine::ReplyLine(ServiceReply::Kind::Warning, engine::kWarningDnsNotSet));
  }

  void ReleaseDns() {
    if (m_dns)
      TellDns(m_dns->Release(m_folder.Path()));
  }

  void TellDns(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      m_caller.Note(line);
      ServiceLog(line + " (tunnel of " + m_who + ")");
    }
  }

  void RequestStatus(Clock::time_point now) {
    if (m_management.Attached() && !m_childDone)
      m_session.RequestStatus(now);
  }

  Caller& m_caller;
  engine::TunnelRequest& m_request;
  bool m_tap;
  TunnelFolder& m_folder;
  int m_shutdownFd;
  std::string m_who;
  DnsControl* m_dns;
  ConnectionTracker m_tracker;
  KillSwitchHold* m_killSwitch;
  Ipv6Guard* m_ipv6Guard;
  ManagementEndpoint m_management;
  management::ManagementSession m_session{*this, m_tracker, m_request.user, m_request.password};
  Child m_child;
  LineBuffer m_output;
  ChildExit m_childExit;
  bool m_childDone = false;
  bool m_killed = false;
  bool m_callerStopped = false;
  std::optional<Clock::time_point> m_stopSentAt;
  RestartPolicy m_restart;
  std::string m_remote;
  // Named before openvpn starts; m_device only once confirmed.
  std::string m_deviceName;
  std::string m_device;
  int m_deviceIndex = 0;
  int m_pidFd = -1;
  int m_networkWake;
  std::uint64_t m_seenChanges;
  std::uint64_t m_seenResumes;
};


} // namespace

engine::ExitCode RunTunnel(Caller& caller, engine::TunnelRequest& request, const PolicyResult& policy,
                           const TunnelPlace& place, int shutdownFd, const std::string& who,
                           std::unique_ptr<KillSwitchHold> killSwitch, std::string* endText) {
  TunnelFolder folder;
  std::string error;
  if (!folder.Create(place.stateFolder, &error) || !folder.WriteProfile(policy.text, &error)) {
    folder.Remove();
    *endText = "the VPN service cannot prepare the tunnel: " + error;
    return engine::kExitInternal;
  }
  engine::ExitCode code;
  {
    Tunnel tunnel(caller, request, policy.tap, folder, shutdownFd, who, place.dns, killSwitch.get(),
                  place.ipv6Guard);
    code = tunnel.Run(place.openvpnPath, endText);
    if (killSwitch && tunnel.EngineAskedToStop())
      killSwitch->Stopped();
  }
  killSwitch.reset();
  folder.Remove();
  return code;
}

} // namespace vpnd
