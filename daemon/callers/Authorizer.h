#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vpnd {

// Who is at the other end of a connection, as the kernel reports it when
// the connection is accepted (SO_PEERCRED, SO_PEERGROUPS, SO_PEERPIDFD):
// nothing the caller says is believed. Move-only: it owns the pidfd.
struct PeerIdentity {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
  // The process's start time, read at accept: with the pid it names that
  // one process to polkit, even after the pid is given to another.
  std::string startTime;
  // The process itself where the kernel has SO_PEERPIDFD (Linux 6.5), else -1.
  int pidFd = -1;

  PeerIdentity() = default;
  PeerIdentity(PeerIdentity&& other) noexcept;
  PeerIdentity& operator=(PeerIdentity&& other) noexcept;
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;
  ~PeerIdentity();
};

// False with the reason when the kernel cannot tell, or the connecting
// process is already gone.
bool ReadPeerIdentity(int fd, PeerIdentity* peer, std::string* error);

// The process that connected still runs (by its pidfd, else by its pid and
// start time).
bool CallerStillThere(const PeerIdentity& peer);

enum class AuthorizeMode { Auto, Polkit, Group };

struct AuthorizeConfig {
  AuthorizeMode mode = AuthorizeMode::Auto;
  std::string group = "sorvanevpn";
  std::string pkcheck = "/usr/bin/pkcheck";
  // The system bus's socket, where polkit answers.
  std::string systemBus = "/run/dbus/system_bus_socket";
  // An answer that needs the user (an administrator's password) may take a
  // while; pkcheck is ended after this.
  std::chrono::milliseconds pkcheckTime = std::chrono::seconds(60);
  // The groups whose members polkit takes for administrators (Debian's
  // rule names sudo): they keep places of their own among the callers.
  std::vector<std::string> administratorGroups = {"sudo"};
};

inline constexpr const char* kPolkitAction = "org.sorvane.vpn.connect";
// Turning "always require the VPN" on or off: the whole machine's traffic,
// an administrator's decision.
inline constexpr const char* kPolkitAlwaysOnAction = "org.sorvane.vpn.always-on";

// Auto decided once, at the service's start: polkit where pkcheck and the
// system bus are there, else the group.
AuthorizeMode ResolveAuthority(const AuthorizeConfig& config);

struct AuthorizeResult {
  bool allowed = false;
  // How it was decided, or why the caller was refused and what to do.
  std::string detail;
};

// Root always. Where polkit is the authority, its yes alone admits, for the
// process it was asked about and only while that process still runs: every
// failure to get the answer refuses. Where it is not, membership of the
// group decides: the account database's for the caller's uid, and the
// process's own; an administrator's action (any other than kPolkitAction)
// is then root's alone. cancelFd (readable when the service stops) ends a pending
// question.
AuthorizeResult Authorize(const PeerIdentity& peer, const AuthorizeConfig& config, int cancelFd = -1,
                          const char* action = kPolkitAction);

// The group parts alone, for tests: the process carries the group; the
// account database lists uid's account (one that exists) in it.
bool InGroup(const PeerIdentity& peer, gid_t group);
bool AccountInGroup(uid_t uid, gid_t group);

// The user name for messages ("uid N" when unknown).
std::string UserName(uid_t uid);

// Root, or an account the account database lists in one of the
// administrators' groups.
bool IsAdministratorAccount(uid_t uid, const AuthorizeConfig& config);

} // namespace vpnd
