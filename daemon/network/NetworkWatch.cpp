/*
 * Follows the way packets take to the VPN server and turns changes in it, and resumes from sleep,
 * into reasons to restart a tunnel. RouteWatch and SleepWatch hold descriptors to poll. RouteWatch
 * tells that something changed but not what, so the path has to be looked up afresh with
 * LookUpUnderlay before RestartPolicy can judge it. NetworkEvents counts what was seen and wakes
 * its listeners through eventfds. RestartPolicy gives no reason until OnConnected has recorded a
 * baseline path.
 */
#include "network/NetworkWatch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vpnd {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";
// DefaultRoute applies this wait afresh to each datagram of a dump, so the whole dump may take
// longer.
constexpr int kNetlinkWaitMs = 1000;
// Caps the blocking GetNameOwner call in FromLogind, which holds up whoever called Drain.
constexpr int kBusCallMs = 2000;

std::string AddressText(int family, const void* data) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, data, text, sizeof text))
    return {};
  return text;
}

// Up means both enabled (IFF_UP) and operational (IFF_RUNNING): an enabled Ethernet port with its
// cable out has the first flag but not the second. A failure, such as a device that has just
// vanished, reads as down.
bool LinkIsUp(const std::string& device) {
  // No traffic goes through this socket; the interface ioctl needs one to be issued on.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq request = {};
  // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
  close(fd);
  return up;
}

// Fills the route found in one RTM_NEWROUTE reply.
void ReadRoute(const nlmsghdr* header, Underlay* underlay) {
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  // Unreachable, blackhole and prohibit routes also arrive as RTM_NEWROUTE but lead nowhere, so
  // they leave found false. RTN_LOCAL is kept for a server on this very machine.
  if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL)
    return;
  int length = static_cast<int>(RTM_PAYLOAD(header));
  int oif = 0;
  // RTA_NEXT lowers length as it steps, and RTA_OK ends the walk once the rest cannot hold a whole
  // attribute.
  for (const rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
      std::memcpy(&oif, RTA_DATA(a), sizeof(int));
    else if (a->rta_type == RTA_GATEWAY)
      underlay->gateway = AddressText(route->rtm_family, RTA_DATA(a));
    else if (a->rta_type == RTA_PREFSRC)
      underlay->source = AddressText(route->rtm_family, RTA_DATA(a));
  }
  char name[IF_NAMESIZE] = {};
  // The device may have been removed since the kernel answered. The gateway and source may already
  // be filled in at this return, so callers must go by found.
  if (oif <= 0 || !if_indextoname(static_cast<unsigned>(oif), name))
    return;
  underlay->found = true;
  underlay->device = name;
  // The route's own mark and the device's flags both have to be good; either one can make the path
  // unusable.
  underlay->linkUp = !(route->rtm_flags & RTNH_F_LINKDOWN) && LinkIsUp(underlay->device);
}

// The main table's default route of a family that does not leave through
// the given device, the one of lowest metric.
Underlay DefaultRoute(int family, const std::string& excludedDevice) {
  Underlay best;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0)
    return best;
  struct {
    nlmsghdr header;
    rtmsg route;
  } request = {};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  // NLM_F_DUMP asks for the list of routes rather than the one the kernel would choose for a
  // destination, so the choosing is done in the loop below.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 2;
  request.route.rtm_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(fd);
    return best;
  }
  std::uint32_t bestMetric = 0;
  alignas(nlmsghdr) char reply[32768];
  // A dump can span several datagrams, so reading goes on until a DONE or ERROR message. After a
  // timeout or a failed read, the best route so far is returned.
  for (bool done = false; !done;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kNetlinkWaitMs) != 1)
      break;
    ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    if (n <= 0)
      break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWROUTE)
        continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (route->rtm_dst_len != 0 || route->rtm_table != RT_TABLE_MAIN || route->rtm_type != RTN_UNICAST)
        continue;
      // A route that carries no RTA_PRIORITY counts as metric 0, the most preferred.
      std::uint32_t metric = 0;
      int attributes = static_cast<int>(RTM_PAYLOAD(h));
      for (const rtattr* a = RTM_RTA(route); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes))
        if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= sizeof metric)
          std::memcpy(&metric, RTA_DATA(a), sizeof metric);
      Underlay candidate;
      ReadRoute(h, &candidate);
      // With defaults on eth0 at metric 100 and wlan0 at 600, eth0 wins in either order: 600 is
      // skipped after 100, and 100 replaces 600. On equal metrics the first one seen stays. The
      // test of best.found is needed because bestMetric starts at 0, and without it no candidate
      // could ever get in.
      if (!candidate.found || candidate.device == excludedDevice || (best.found && metric >= bestMetric))
        continue;
      best = candidate;
      bestMetric = metric;
    }
  }
  close(fd);
  return best;
}

} // namespace

Underlay LookUpUnderlay(const std::string& address, const std::string& tunnelDevice) {
  Underlay direct = LookUpUnderlay(address);
  // With no tunnel named, no route at all, or a route on another device, the kernel's own answer
  // stands.
  if (tunnelDevice.empty() || !direct.found || direct.device != tunnelDevice)
    return direct;
  // The server's own route went with its link (or openvpn took it away while
  // it restarts), and the tunnel's routes now catch its address: the way out
  // is what the default route says, from the address its gateway is reached
  // from, as the server's own route had it.
  Underlay fallback = DefaultRoute(address.find(':') == std::string::npos ? AF_INET : AF_INET6, tunnelDevice);
  if (fallback.found && fallback.source.empty() && !fallback.gateway.empty()) {
    Underlay toGateway = LookUpUnderlay(fallback.gateway);
    // The tunnel's routes may catch the gateway's address as well; a source taken from another
    // device would not belong to this path.
    if (toGateway.found && toGateway.device == fallback.device)
      fallback.source = toGateway.source;
  }
  return fallback;
}

Underlay LookUpUnderlay(const std::string& address) {
  Underlay underlay;
  unsigned char bytes[sizeof(in6_addr)] = {};
  int family = AF_INET;
  std::size_t size = 4;
  // Text that neither parser accepts, such as a host name, returns not found without the kernel
  // being asked.
  if (inet_pton(AF_INET, address.c_str(), bytes) != 1) {
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1)
      return underlay;
    family = AF_INET6;
    size = 16;
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0)
    return underlay;
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request = {};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  // The full prefix, 32 or 128 bits, asks about this one host.
  request.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
  // The destination attribute sits right behind the aligned rtmsg. For IPv4 the length so far is
  // 16 + 12 = 28 and the attribute takes 4 + 4 = 8, so 36 bytes are sent; for IPv6 it takes 20,
  // which makes 48. The total is raised after the attribute is written because its place is worked
  // out from the old length.
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), bytes, size);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(fd);
    return underlay;
  }
  alignas(nlmsghdr) char reply[8192];
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, kNetlinkWaitMs) == 1) {
    ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    int left = static_cast<int>(n);
    // The test of n is needed because recv can still fail after poll, and the buffer then holds no
    // message to walk.
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); n > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == RTM_NEWROUTE) {
        ReadRoute(h, &underlay);
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)
        break; // no route: "network is unreachable"
    }
  }
  close(fd);
  return underlay;
}

std::string Describe(const Underlay& underlay) {
  if (!underlay.found)
    return "no route";
  std::string text = "via " + (underlay.gateway.empty() ? std::string("the link") : underlay.gateway) + " on " +
                     underlay.device;
  if (!underlay.source.empty())
    text += " from " + underlay.source;
  if (!underlay.linkUp)
    text += " (link down)";
  return text;
}

// To be called after each successful connection, restarts included: it sets a new baseline and
// clears a noted loss, which OnNetworkChange never does by itself.
void RestartPolicy::OnConnected(const Underlay& path, const std::string& tunnelDevice) {
  m_connected = true;
  m_lost = false;
  m_baseline = path;
  m_tunnelDevice = tunnelDevice;
  // A server reached through loopback (a local proxy) or through nothing the
  // kernel can name gives no path to follow: only a resume restarts then.
  m_watching = path.Usable() && path.device != "lo" && path.device != tunnelDevice;
}

// With a baseline on eth0, a lookup that finds no usable path sets m_lost and gives no reason yet;
// the next usable path gives "came back", even when it equals the baseline. Giving a reason
// changes no state, so later calls with a usable path can repeat it until OnConnected is called.
std::optional<std::string> RestartPolicy::OnNetworkChange(const Underlay& path) {
  if (!m_connected || !m_watching)
    return std::nullopt;
  if (!path.Usable() || path.device == m_tunnelDevice) {
    m_lost = true;
    return std::nullopt;
  }
  if (m_lost)
    return "the network came back (" + Describe(path) + ")";
  if (!path.SamePath(m_baseline))
    return "the way to the VPN server changed from " + Describe(m_baseline) + " to " + Describe(path);
  return std::nullopt;
}

std::optional<std::string> RestartPolicy::OnResume() {
  if (!m_connected)
    return std::nullopt;
  return std::string("the system resumed from sleep");
}

void NetworkEvents::Changed() {
  // The count goes up before the wake, so a listener woken by its descriptor already finds the new
  // value.
  changes++;
  Wake();
}

void NetworkEvents::Resumed(std::uint64_t count) {
  resumes += count;
  Wake();
}

int NetworkEvents::Listen() {
  // Non-blocking, so that Wake, which writes while it holds the mutex, cannot stall on a full
  // counter.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return -1;
  std::lock_guard lock(m_mutex);
  m_listeners.push_back(fd);
  return fd;
}

void NetworkEvents::Unlisten(int fd) {
  if (fd < 0)
    return;
  {
    // The descriptor leaves the list under the lock before it is closed; otherwise Wake could
    // write to a number the system has already given to something else.
    std::lock_guard lock(m_mutex);
    std::erase(m_listeners, fd);
  }
  close(fd);
}

void NetworkEvents::Wake() {
  std::lock_guard lock(m_mutex);
  const std::uint64_t one = 1;
  // Several writes before a read add up and leave one readable descriptor, so a listener compares
  // the counters rather than counting its wakes. A write refused because the eventfd is full loses
  // nothing, as the descriptor is readable then.
  for (int fd : m_listeners)
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

NetworkEvents& SystemNetworkEvents() {
  // Made on first use and shared by the whole process; C++ guards this initialisation against
  // concurrent first calls.
  static NetworkEvents events;
  return events;
}

RouteWatch::~RouteWatch() {
  if (m_fd >= 0)
    close(m_fd);
}

bool RouteWatch::Open(std::string* error) {
  m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (m_fd < 0) {
    *error = std::string("netlink: ") + std::strerror(errno);
    return false;
  }
  sockaddr_nl local = {};
  local.nl_family = AF_NETLINK;
  // The groups take effect at bind, so changes made before that are not reported.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *error = std::string("netlink bind: ") + std::strerror(errno);
    close(m_fd);
    m_fd = -1;
    return false;
  }
  return true;
}

// The messages' contents are not examined, so true means "look again", not that the way to the
// server moved. A burst of messages is taken in one go and gives a single true.
bool RouteWatch::Drain() {
  bool changed = false;
  alignas(nlmsghdr) char buffer[16384];
  while (true) {
    ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ENOBUFS) { // the kernel dropped messages: assume the worst
        changed = true;
        continue;
      }
      // The usual way out: EAGAIN, with the queue empty.
      break;
    }
    if (n == 0)
      break;
    changed = true;
  }
  return changed;
}

SleepWatch::~SleepWatch() {
  Disconnect();
}

// libdbus wants a private connection closed before its last reference is dropped. The descriptor
// in m_fd belongs to the connection, so it is forgotten here and not closed separately.
void SleepWatch::Disconnect() {
  if (m_connection) {
    dbus_connection_close(m_connection);
    dbus_connection_unref(m_connection);
  }
  m_connection = nullptr;
  m_fd = -1;
}

// Drops any earlier connection first, so it can be called again to reconnect.
bool SleepWatch::Connect(const std::string& busSocket, std::string* error) {
  Disconnect();
  DBusError dbusError;
  dbus_error_init(&dbusError);
  std::string address = "unix:path=" + busSocket;
  // A private connection is not shared with other users of libdbus in the process, so closing it
  // later disturbs none of them.
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &dbusError);
  if (connection) {
    // libdbus must not exit the process when the bus goes away; Drain notices the loss instead.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // A connection opened by address has to register before the bus accepts other messages from
    // it. Passing dbusError to the match call makes it wait for the bus's answer, so a refused
    // rule is caught below.
    if (dbus_bus_register(connection, &dbusError)) {
      std::string rule = std::string("type='signal',sender='") + kLogindName + "',path='" + kLogindPath +
                         "',interface='" + kLogindInterface + "',member='PrepareForSleep'";
      dbus_bus_add_match(connection, rule.c_str(), &dbusError);
    }
  }
  if (!connection || dbus_error_is_set(&dbusError)) {
    *error = dbus_error_is_set(&dbusError) ? dbusError.message : "cannot connect";
    dbus_error_free(&dbusError);
    // The connection has not reached m_connection yet, so Disconnect would not release it.
    if (connection) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
    }
    return false;
  }
  m_connection = connection;
  if (!dbus_connection_get_unix_fd(m_connection, &m_fd)) {
    *error = "the bus connection has no descriptor";
    Disconnect();
    return false;
  }
  return true;
}

// A signal anyone on the bus could send straight to us must come from the
// name's owner, asked of the bus itself.
bool SleepWatch::FromLogind(const char* sender) {
  // The sender of a bus signal is a unique name such as :1.5, and GetNameOwner answers with the
  // same kind of name, so the two compare directly. No reply, a timeout or a name without an owner
  // gives false.
  if (!sender)
    return false;
  DBusMessage* call =
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
  if (!call)
    return false;
  const char* name = kLogindName;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusError dbusError;
  dbus_error_init(&dbusError);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_connection, call, kBusCallMs, &dbusError);
  dbus_message_unref(call);
  bool same = false;
  const char* owner = nullptr;
  // owner points into the reply, so it is compared before the reply is released.
  if (reply && dbus_message_get_args(reply, &dbusError, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
    same = std::strcmp(owner, sender) == 0;
  if (reply)
    dbus_message_unref(reply);
  dbus_error_free(&dbusError);
  return same;
}

int SleepWatch::Drain() {
  if (!m_connection)
    return 0;
  int resumes = 0;
  // With a timeout of 0 this takes in what the socket holds without waiting for more.
  dbus_connection_read_write(m_connection, 0);
  // FromLogind may block on the bus in the middle of this loop; signals that arrive meanwhile are
  // queued by libdbus and popped in a later pass.
  while (DBusMessage* message = dbus_connection_pop_message(m_connection)) {
    if (dbus_message_is_signal(message, kLogindInterface, "PrepareForSleep")) {
      // logind sends true before sleep and false after waking, so one suspend brings two signals
      // and counts as one resume. The bus is asked about the sender last, which spares the round
      // trip for the signal before sleep.
      dbus_bool_t sleeping = TRUE;
      if (dbus_message_get_args(message, nullptr, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID) && !sleeping &&
          FromLogind(dbus_message_get_sender(message)))
        ++resumes;
    }
    dbus_message_unref(message);
  }
  // After this Fd() is -1: the old descriptor must no longer be polled, and Connect is needed to
  // hear of further resumes.
  if (!dbus_connection_get_is_connected(m_connection))
    Disconnect();
  return resumes;
}

} // namespace vpnd
