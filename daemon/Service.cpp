/*
 * Runs the VPN service: it prepares folders, DNS, kill switch and IPv6 guard, then accepts callers
 * and gives each admitted one a thread. RunService owns the shared objects on its stack, and the
 * threads reach them through a ServiceConfig that is complete before the first accept. One poll
 * loop waits for callers, signals, finished threads, route changes and resume from sleep; two
 * pipes bring the signals and finished threads into it. A connection holds a pending place while
 * it is authorized and an authorized place while it is served. At the end the threads are joined
 * before the kill switch and IPv6 guard shut down.
 */
#include "Service.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "callers/CallerSlots.h"
#include "dns/DnsControl.h"
#include "dns/ResolverHelper.h"
#include "ExitCodes.h"
#include "firewall/AlwaysOn.h"
#include "firewall/Ipv6Guard.h"
#include "firewall/KillSwitch.h"
#include "network/NetworkWatch.h"
#include "ServiceLog.h"
#include "ServiceProtocol.h"
#include "CallerConnection.h"
#include "ServiceRequests.h"
#include "ServiceShared.h"
#include "tunnel/TunnelRecords.h"

namespace vpnd {

namespace {

constexpr const char* kDefaultStateFolder = "/run/sorvanevpnd-state";
// What must outlive a reboot (the resolver file's original while a tunnel's
// DNS is in it); the unit's StateDirectory=.
constexpr const char* kDefaultSavedFolder = "/var/lib/sorvanevpnd";
// How often a missing system bus is looked for again.
constexpr int kBusRetryMs = 10000;

// Becomes readable at the first stop signal. The main loop polls it without reading the byte, so
// it stays readable and the connection threads, which get the same read end, can see the stop too.
int g_shutdownPipe[2] = {-1, -1};
// A finished connection's thread says so here, so the idle service sleeps
// until something happens.
int g_donePipe[2] = {-1, -1};

// Uses just write, which is allowed in a signal handler, and puts errno back so that the
// interrupted code still sees its own value. A full pipe needs no handling: it is readable
// already.
void OnShutdownSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_shutdownPipe[1], &byte, 1);
  errno = saved;
}

struct Options {
  ServiceConfig config;
  DnsConfig dns;
  std::string savedFolder = kDefaultSavedFolder;
  std::string configFile = kDefaultServiceConfig;
  Options() { dns.resolverHelper = kResolverHelperSocket; }
  bool socketGiven = false;
  bool watchNetwork = true;
};

// Reads name and value pairs from left to right, and a repeated option overrides the earlier one.
// On failure the options may be half filled, so they are not to be used.
bool ParseArgs(const std::vector<std::string>& args, Options* o, std::string* error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Takes the next argument and moves i onto it, so the loop's own step lands on the following
    // option name. For "--dns off", i goes from 0 to 1 here and the loop continues at 2. An empty
    // value is refused like a missing one.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = name + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string mode;
    if (name == "--socket") {
      if (!value(&o->config.socketPath))
        return false;
      o->socketGiven = true;
    } else if (name == "--state-dir") {
      if (!value(&o->config.tunnels.stateFolder))
        return false;
    } else if (name == "--config") {
      if (!value(&o->configFile))
        return false;
    } else if (name == "--saved-dir") {
      if (!value(&o->savedFolder))
        return false;
    } else if (name == "--openvpn") {
      if (!value(&o->config.tunnels.openvpnPath))
        return false;
    } else if (name == "--system-bus") {
      if (!value(&o->config.authorize.systemBus))
        return false;
    } else if (name == "--group") {
      if (!value(&o->config.authorize.group))
        return false;
    } else if (name == "--network-watch") {
      if (!value(&mode))
        return false;
      if (mode != "on" && mode != "off") {
        *error = "--network-watch takes on or off";
        return false;
      }
      o->watchNetwork = mode == "on";
    } else if (name == "--authorize") {
      if (!value(&mode))
        return false;
      if (mode == "auto")
        o->config.authorize.mode = AuthorizeMode::Auto;
      else if (mode == "polkit")
        o->config.authorize.mode = AuthorizeMode::Polkit;
      else if (mode == "group")
        o->config.authorize.mode = AuthorizeMode::Group;
      else {
        *error = "--authorize takes auto, polkit or group";
        return false;
      }
    } else if (name == "--dns") {
      if (!value(&mode))
        return false;
      if (!ParseDnsMode(mode, &o->dns.mode)) {
        *error = "--dns takes auto, resolved, resolvconf, file or off";
        return false;
      }
    } else if (name == "--resolv-conf") {
      if (!value(&o->dns.resolvConf))
        return false;
    } else {
      *error = "unknown option \"" + name + "\"";
      return false;
    }
  }
  // Empty paths pass because RunService fills in defaults for the state folder and the socket
  // later. A relative path would depend on the directory the service happens to be started in.
  for (const std::string* path : {&o->config.socketPath, &o->config.tunnels.stateFolder, &o->savedFolder, &o->configFile, &o->config.tunnels.openvpnPath,
                                  &o->config.authorize.systemBus, &o->dns.resolvConf})
    if (!path->empty() && (*path)[0] != '/') {
      *error = *path + " is not an absolute path";
      return false;
    }
  return true;
}

// The socket systemd passed (socket activation), or -1.
int InheritedSocket() {
  // The variables count only if LISTEN_PID is this very process; otherwise they were inherited
  // from a parent they were meant for.
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  if (!pid || !fds || std::atol(pid) != static_cast<long>(getpid()) || std::atoi(fds) < 1)
    return -1;
  // Removed so that programs started later do not find them in an inherited environment.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // Descriptors passed by systemd start at 3. One socket is used, even if LISTEN_FDS names more.
  // They arrive without close-on-exec, so it is set here to keep the listener out of child
  // programs.
  int fd = 3;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Anyone may connect: who may do what is decided per connection.
int ListenOn(const std::string& path, std::string* error) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108 bytes, a path of 107 characters is the
  // longest accepted.
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path is too long";
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is refused instead of followed. A socket
  // left by an earlier run has to go, or bind would fail with "address already in use".
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return -1;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mode comes with bind itself (0777 less the umask): a chmod by path
  // afterwards would follow whatever someone put there meanwhile.
  mode_t saved = umask(0111);
  // 0777 less 0111 leaves 0666, and connecting to a Unix socket needs write permission. The umask
  // belongs to the whole process, so this has to run before connection threads exist.
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Keeps the error of socket or bind across the umask call; if bind succeeded, the message below
  // takes listen's errno instead.
  int bindErrno = errno;
  umask(saved);
  if (!bound || listen(fd, 16) != 0) {
    *error = std::strerror(bound ? errno : bindErrno);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

// Kept on the heap because its thread holds a plain pointer to it: the address must not change
// when the owner moves into the list. It may be freed only after the join.
struct Connection {
  std::thread thread;
  std::atomic<bool> done{false};
};

// On the accepting thread: the answer, and only what the caller already sent
// is read (it must not wait for a slow one).
void Refuse(int fd, const std::string& text) {
  std::string line = engine::EndReply(engine::kExitInternal, text);
  // One attempt without waiting: if the socket has no room, the answer is dropped rather than
  // holding up the accepting thread.
  [[maybe_unused]] ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  DrainBeforeClose(fd, std::chrono::milliseconds(0));
  close(fd);
}

// One connection's life on its thread: authorized first (its place counted
// among the pending ones), then served.
void HandleConnection(int fd, PeerIdentity peer, const ServiceConfig& config, CallerSlots& slots, int shutdownFd) {
  std::string who = DescribeCaller(peer);
  AuthorizeResult authorized = Authorize(peer, config.authorize, shutdownFd);
  if (!authorized.allowed) {
    // Given back before the refusal is sent, because RefuseConnection may drain for up to a second
    // and a refused caller should not occupy a pending place meanwhile.
    slots.LeavePending(peer.uid);
    ServiceLog("refused " + who + ": " + authorized.detail);
    return RefuseConnection(fd, engine::kExitNoPrivilege, "the VPN service refused this user: " + authorized.detail,
                            "no privilege: the VPN service does not allow this user to create tunnels");
  }
  // Trades the pending place for an authorized one. Administrator accounts are told apart here,
  // since the limits are applied with that in mind.
  CallerSlots::Verdict verdict = slots.Promote(peer.uid, IsAdministratorAccount(peer.uid, config.authorize));
  if (verdict != CallerSlots::Verdict::Taken) {
    ServiceLog("refused a connection of " + who + ": no place left");
    return RefuseConnection(fd, engine::kExitInternal, {},
                            verdict == CallerSlots::Verdict::UserHasAll
                                ? "this user has too many connections to the VPN service"
                                : "the VPN service has too many callers",
                            std::chrono::milliseconds(0));
  }
  ServeConnection(fd, config, shutdownFd, peer, authorized.detail);
  // Pairs with the successful Promote above; without it the user's place would stay taken after
  // the connection ended.
  slots.LeaveAuthorized(peer.uid);
}

} // namespace

// Returns 2 for a bad command line, 1 when setup fails and 0 after the loop has ended. What an
// earlier run left behind (tunnels, DNS, kill switch, IPv6 guard) is dealt with before the first
// accept, so new tunnels do not get mixed up with it.
int RunService(const std::vector<std::string>& args) {
  Options options;
  std::string error;
  if (!ParseArgs(args, &options, &error)) {
    ServiceLog("bad command line: " + error);
    return 2;
  }
  ServiceConfig& config = options.config;
  if (config.tunnels.stateFolder.empty())
    config.tunnels.stateFolder = kDefaultStateFolder;
  if (geteuid() != 0) {
    ServiceLog("must run as root: it creates tunnels for its callers");
    return 1;
  }
  // Files are created for root alone from here on; ListenOn lifts this briefly for the socket.
  umask(077);
  signal(SIGPIPE, SIG_IGN);

  // Non-blocking matters at both ends: the signal handler must not hang on a full pipe, and the
  // loop that empties g_donePipe ends when read finds nothing more.
  if (pipe2(g_shutdownPipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(g_donePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ServiceLog(std::string("pipe: ") + std::strerror(errno));
    return 1;
  }
  struct sigaction action = {};
  action.sa_handler = OnShutdownSignal;
  sigemptyset(&action.sa_mask);
  // Restarts many interrupted calls, but poll still returns EINTR, which the main loop expects.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sigaction(sig, &action, nullptr);

  AuthorizeMode authority = ResolveAuthority(config.authorize);
  ServiceLog(authority == AuthorizeMode::Polkit
                 ? std::string("callers are authorized by polkit (action ") + kPolkitAction + ")"
                 : "callers are authorized by membership of the group " + config.authorize.group);
  // Auto is settled once, before threads exist, so the connections all follow the authority that
  // was just logged.
  config.authorize.mode = authority;

  // Both folders are held open from here on: every file of the service's
  // in them goes through the descriptor, whatever becomes of their paths.
  std::string stateShown = config.tunnels.stateFolder;
  // The second argument receives the path to use from now on, while stateShown keeps the given one
  // for the log. This must come before anything that builds a path from stateFolder, such as the
  // kill switch's file below.
  if (!HoldPrivateFolder(stateShown, &config.tunnels.stateFolder, &error)) {
    ServiceLog(error);
    return 1;
  }
  for (const std::string& line : CleanUpStaleTunnels(config.tunnels.stateFolder, config.tunnels.openvpnPath))
    ServiceLog(line);
  std::string savedShown = options.savedFolder;
  if (!HoldPrivateFolder(savedShown, &options.savedFolder, &error)) {
    ServiceLog(error);
    return 1;
  }
  ServiceLog("state in " + stateShown + " (" + config.tunnels.stateFolder + "), saved state in " + savedShown +
             " (" + options.savedFolder + ")");
  DnsControl dns(options.dns, options.savedFolder);
  for (const std::string& line : dns.RestoreAfterCrash())
    ServiceLog(line);
  if (dns.Mode() != DnsMode::Off && dns.UpCommand().empty())
    ServiceLog("the path of this program cannot be given to openvpn as its --up command: DNS of tunnels is off");
  // Points into this stack frame, like killSwitch and ipv6Guard below. Connection threads use
  // these through config, so RunService may not return before they are joined.
  config.tunnels.dns = &dns;
  KillSwitch killSwitch(config.tunnels.stateFolder + "/kill-switch");
  std::vector<std::string> apiHosts;
  // A failure here is logged and does not stop the service.
  if (!LoadApiHosts(options.configFile, &apiHosts, &error))
    ServiceLog(error + ": a client may name only the built-in API hosts");
  killSwitch.SetApiHosts(apiHosts);
  for (const std::string& line : killSwitch.LoadAlwaysOn(options.savedFolder + "/always-on"))
    ServiceLog(line);
  for (const std::string& line : killSwitch.TakeOverLeftover())
    ServiceLog(line);
  config.killSwitch = &killSwitch;
  Ipv6Guard ipv6Guard;
  for (const std::string& line : ipv6Guard.RemoveLeftover())
    ServiceLog(line);
  config.tunnels.ipv6Guard = &ipv6Guard;

  // An explicit --socket wins: systemd's variables are then not even looked at.
  int listenFd = options.socketGiven ? -1 : InheritedSocket();
  if (listenFd < 0) {
    if (config.socketPath.empty())
      config.socketPath = engine::kDefaultServiceSocket;
    listenFd = ListenOn(config.socketPath, &error);
    if (listenFd < 0) {
      ServiceLog("cannot listen on " + config.socketPath + ": " + error);
      return 1;
    }
    ServiceLog("listening on " + config.socketPath);
  } else {
    ServiceLog("listening on the socket systemd passed");
  }

  // What restarts tunnels at once: route and link changes, and resume.
  RouteWatch routes;
  if (!options.watchNetwork)
    ServiceLog("not watching the network or sleep: tunnels notice a change only by their keep-alive");
  else if (!routes.Open(&error))
    ServiceLog("not watching the network (" + error + "): tunnels notice a changed network only by their keep-alive");
  SleepWatch sleep;
  const std::string& bus = config.authorize.systemBus;
  // A failure is logged on the first try alone, so a bus that stays away does not fill the log
  // every 10 s. Success is logged each time, which also marks the return of a lost bus.
  auto connectBus = [&sleep, &bus](bool firstTry) {
    std::string why;
    if (sleep.Connect(bus, &why))
      ServiceLog("watching for resume from sleep on the system bus " + bus);
    else if (firstTry)
      ServiceLog("not watching for resume from sleep yet (" + why + "); trying again every " +
                 std::to_string(kBusRetryMs / 1000) + " s");
  };
  if (options.watchNetwork)
    connectBus(true);

  CallerSlots slots;
  std::list<std::unique_ptr<Connection>> connections;
  // Joins threads whose done flag is set. The join is short, as such a thread has little left but
  // its write to g_donePipe. erase already yields the next element, so the iterator advances by
  // itself only in the other branch.
  auto reap = [&connections] {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (true) {
    pollfd fds[5] = {{listenFd, POLLIN, 0}, {g_shutdownPipe[0], POLLIN, 0}, {g_donePipe[0], POLLIN, 0},
                     {routes.Fd(), POLLIN, 0}, {sleep.Fd(), POLLIN, 0}};
    // Worked out afresh each turn, so losing the bus brings the timeout back. With a bus to find,
    // poll returns 0 after 10000 ms without an event and the bus is tried again; otherwise the
    // service sleeps without limit.
    const bool busWanted = options.watchNetwork && !sleep.Connected();
    int ready = poll(fds, 5, busWanted ? kBusRetryMs : -1);
    if (ready == 0 && busWanted)
      connectBus(false);
    if (ready > 0 && fds[3].revents && routes.Drain())
      SystemNetworkEvents().Changed();
    if (ready > 0 && fds[4].revents) {
      // Drain may find several resumes at once; their number is passed on, not just the fact.
      if (int resumes = sleep.Drain(); resumes > 0) {
        ServiceLog("the system resumed from sleep");
        SystemNetworkEvents().Resumed(static_cast<std::uint64_t>(resumes));
      }
      if (!sleep.Connected())
        ServiceLog("lost the system bus: not watching for resume from sleep until it is back");
    }
    if (ready > 0 && fds[2].revents) {
      char drain[64];
      // The number of bytes does not matter, since reap checks the flag of every connection.
      // Emptying the pipe keeps the next poll from waking for threads already dealt with.
      while (read(g_donePipe[0], drain, sizeof drain) > 0) {
      }
      reap();
    }
    if (ready < 0 && errno != EINTR) {
      ServiceLog(std::string("poll: ") + std::strerror(errno));
      break;
    }
    // After a timeout or an interrupting signal there is no event to handle. A stop signal has
    // left its byte in the pipe, so the next poll returns at once.
    if (ready <= 0)
      continue;
    // Checked before accept, so a caller that arrives together with the stop signal is not taken
    // on.
    if (fds[1].revents) {
      ServiceLog("stopping: ending every tunnel");
      break;
    }
    if (!fds[0].revents)
      continue;
    // Close-on-exec keeps a caller's socket out of child programs, where an inherited copy would
    // hold the connection open after the service closed it.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // Who it is, taken now: by the time a request arrived the process could
    // be gone and its pid another's.
    PeerIdentity peer;
    if (!ReadPeerIdentity(fd, &peer, &error)) {
      ServiceLog("cannot identify a caller: " + error);
      RefuseConnection(fd, engine::kExitNoPrivilege, {}, "the VPN service cannot identify the caller: " + error,
                       std::chrono::milliseconds(0));
      continue;
    }
    // Taken on the accepting thread, before a thread is created, so callers that wait for
    // authorization cannot pile up threads without bound. HandleConnection gives the place back or
    // promotes it.
    CallerSlots::Verdict verdict = slots.EnterPending(peer.uid);
    if (verdict != CallerSlots::Verdict::Taken) {
      ServiceLog("refused a connection of " + DescribeCaller(peer) + ": too many waiting to be authorized");
      Refuse(fd, verdict == CallerSlots::Verdict::UserHasAll
                     ? "this user has too many connections to the VPN service"
                     : "the VPN service has too many callers");
      continue;
    }
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    // The new thread may run before the assignment to raw->thread is finished, so it touches
    // raw->done and leaves raw->thread alone. config and slots are borrowed from RunService, while
    // peer is moved in because the loop's copy ends with this turn.
    raw->thread = std::thread([fd, &config, &slots, raw, peer = std::move(peer)]() mutable {
      HandleConnection(fd, std::move(peer), config, slots, g_shutdownPipe[0]);
      // Set before the byte is written: the other way round, the main loop could wake, find the
      // flag still false and leave the thread unjoined until another event.
      raw->done = true;
      char byte = 1;
      [[maybe_unused]] ssize_t n = write(g_donePipe[1], &byte, 1);
    });
    connections.push_back(std::move(connection));
  }
  // New callers are cut off first, then the threads are waited for. They may use the kill switch
  // and the IPv6 guard until they end, so both are shut down after the last join.
  close(listenFd);
  for (auto& connection : connections)
    connection->thread.join();
  for (const std::string& line : killSwitch.Shutdown())
    ServiceLog(line);
  ipv6Guard.Shutdown();
  return 0;
}

} // namespace vpnd
