#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct DBusConnection;

namespace vpnd {

// The path the kernel picks for packets to the VPN server: the device, the
// gateway and the source address. A tunnel is only as alive as this path.
struct Underlay {
  bool found = false;
  std::string device;
  std::string gateway; // empty when the server is on the link
  std::string source;
  bool linkUp = false;

  bool Usable() const { return found && linkUp; }
  bool SamePath(const Underlay& other) const {
    return device == other.device && gateway == other.gateway && source == other.source;
  }
};

// Asks the kernel (rtnetlink) for the route to an address and the state of
// its device. Not found when there is no route or the address is not one.
Underlay LookUpUnderlay(const std::string& address);
// The same, for a tunnel's server: where the answer is the tunnel's own
// device (its routes catch everything once the server's host route has
// gone), the way out is the default route that avoids the tunnel, if any.
Underlay LookUpUnderlay(const std::string& address, const std::string& tunnelDevice);
std::string Describe(const Underlay& underlay);

// Decides when a tunnel that was up should be restarted rather than left to
// openvpn's keep-alive, which notices a dead path only after minutes.
//   - resume from sleep: always (NAT mappings and the server's view of us are
//     gone, whatever the routes say);
//   - the path to the server went away and came back, or moved to another
//     device, gateway or source address.
// A path that is gone is waited for: with no way out a new tunnel cannot
// come up either.
class RestartPolicy {
public:
  // The tunnel (its own device named) reported CONNECTED over this path. A
  // path through the tunnel's own device is no path: it is what the
  // tunnel's routes leave when the real one has gone.
  void OnConnected(const Underlay& path, const std::string& tunnelDevice);
  // The reason to restart now, if any.
  std::optional<std::string> OnNetworkChange(const Underlay& path);
  std::optional<std::string> OnResume();

private:
  bool m_connected = false;
  bool m_watching = false; // the path leaves through a real device
  bool m_lost = false;
  Underlay m_baseline;
  std::string m_tunnelDevice;
};

// What the service's watchers have seen, counted; each tunnel compares with
// the counts it last acted on. A tunnel sleeps on a descriptor of its own
// that each count makes readable.
class NetworkEvents {
public:
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> resumes{0};

  void Changed();
  void Resumed(std::uint64_t count);

  // An eventfd made readable by every later count; the listener reads it
  // empty. -1 when none could be made.
  int Listen();
  // Stops and closes a descriptor Listen gave.
  void Unlisten(int fd);

private:
  void Wake();
  std::mutex m_mutex;
  std::vector<int> m_listeners;
};

NetworkEvents& SystemNetworkEvents();

// Route, address and link changes, from rtnetlink's multicast groups.
class RouteWatch {
public:
  ~RouteWatch();
  bool Open(std::string* error);
  int Fd() const { return m_fd; }
  // Reads what is pending; true when anything changed (or messages were lost).
  bool Drain();

private:
  int m_fd = -1;
};

// logind's PrepareForSleep on the system bus. The signal counts only when
// it comes from the current owner of org.freedesktop.login1.
class SleepWatch {
public:
  ~SleepWatch();
  // busSocket: the system bus's socket path.
  bool Connect(const std::string& busSocket, std::string* error);
  bool Connected() const { return m_connection != nullptr; }
  int Fd() const { return m_fd; }
  // Handles what arrived: the number of resumes seen. Drops the connection
  // (Connected() false) when the bus went away.
  int Drain();
  void Disconnect();

private:
  bool FromLogind(const char* sender);
  DBusConnection* m_connection = nullptr;
  int m_fd = -1;
};

} // namespace vpnd
