#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vpnd {

// Who is at the other end of a connection, as the kernel reports it
// (SO_PEERCRED, SO_PEERGROUPS): nothing the caller says is believed.
struct PeerIdentity {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
};

bool ReadPeerIdentity(int fd, PeerIdentity* peer, std::string* error);

enum class AuthorizeMode { Auto, Polkit, Group };

struct AuthorizeConfig {
  AuthorizeMode mode = AuthorizeMode::Auto;
  std::string group = "sorvanevpn";
  std::string pkcheck = "/usr/bin/pkcheck";
  // The system bus's socket, where polkit answers.
  std::string systemBus = "/run/dbus/system_bus_socket";
};

inline constexpr const char* kPolkitAction = "org.sorvane.vpn.connect";

struct AuthorizeResult {
  bool allowed = false;
  // How it was decided, or why the caller was refused and what to do.
  std::string detail;
};

// Root always; otherwise polkit's decision on our action where polkit runs
// (Auto: when pkcheck and the system bus are there), else membership of the
// group.
AuthorizeResult Authorize(const PeerIdentity& peer, const AuthorizeConfig& config);

// The group part alone, for tests.
bool InGroup(const PeerIdentity& peer, gid_t group);

// The user name for messages ("uid N" when unknown).
std::string UserName(uid_t uid);

} // namespace vpnd
