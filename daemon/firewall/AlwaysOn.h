#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ServiceProtocol.h"
#include "firewall/KillSwitch.h"

namespace vpnd {

// Always requiring the VPN: a machine-wide choice of an administrator. While
// it is on, the kill switch's table stays whether or not anyone wants a
// tunnel, from early boot on: traffic leaves only through the tunnels, on
// loopback, for DHCP and neighbour discovery, and to the API servers the
// users' clients named, each for its own user's processes and over TCP
// (so they can sign in). The VPN servers of a client's location list are
// kept only for their addresses (DNS is blocked outside a tunnel): a server
// is let out only to the service's openvpn, while a tunnel to it runs. The
// record is a root-only file that outlives reboots.
class AlwaysOnRecord {
public:
  static constexpr std::size_t kMaxUsers = 64;
  static constexpr std::size_t kMaxAddressesPerName = 4;
  // The record's size on disk, whatever the users named.
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxBytesPerUser = kMaxBytes / kMaxUsers;

  struct Entry {
    uid_t uid = 0;
    engine::AllowEntry::Kind kind = engine::AllowEntry::Kind::Server;
    std::string host;
    std::string address;
    int port = 0;
    bool operator==(const Entry& o) const {
      return uid == o.uid && kind == o.kind && host == o.host && address == o.address && port == o.port;
    }
  };
  // A host name's addresses (empty when it has none or cannot be resolved
  // now).
  using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

  bool enabled = false;
  // Traffic the machine forwards for others is left alone.
  bool forwardedFree = false;

  // Replaces what uid's client named. Addresses stand for themselves; a name
  // that cannot be resolved now keeps the addresses it had for uid. An API
  // entry whose host is not among apiHosts, or whose port is DNS's, is left
  // out with a line in dropped. False with the reason when the record has
  // no room for another user or for this list.
  bool SetUserList(uid_t uid, const std::vector<engine::AllowEntry>& list, const Resolver& resolve,
                   const std::vector<std::string>& apiHosts, std::vector<std::string>* dropped, std::string* error);
  // The API servers to let out, each for the user who named it (only those
  // apiHosts allows, whatever an older record holds).
  std::vector<AllowedApi> Apis(const std::vector<std::string>& apiHosts) const;
  // The API servers uid's client named: its way to sign in while a kill
  // switch of its blocks traffic, always required or not.
  std::vector<AllowedApi> ApiFor(uid_t uid, const std::vector<std::string>& apiHosts) const;
  // An address uid's own list gave for a name.
  std::optional<std::string> KnownAddress(uid_t uid, const std::string& host) const;
  const std::vector<Entry>& Entries() const { return m_entries; }

  std::string Save() const;
  // False when the text is not such a record (this one is then off and
  // empty).
  bool Restore(const std::string& text);

private:
  std::vector<Entry> m_entries;
};

// The record at path; a missing file is a record that is off. False with the
// reason when it cannot be read or is damaged (the caller decides: at boot a
// damaged record blocks, it never opens).
bool LoadAlwaysOn(const std::string& path, AlwaysOnRecord* record, std::string* error);
// Written owner-only, atomically.
bool SaveAlwaysOn(const std::string& path, const AlwaysOnRecord& record, std::string* error);

// Whether an API entry of a client may be let out: its host among those the
// administrator allows (names alike whatever their case), never a DNS port.
bool IsAllowedApi(const std::string& host, int port, const std::vector<std::string>& apiHosts);

// The hosts a client may name as its API server: the client's built-in
// service hosts and every "api-host NAME" line of the service's
// configuration file at path (blank lines and "#" comments aside). A
// missing file gives the built-in ones; false with the reason when the
// file is unreadable or holds another line (the built-in ones then).
inline constexpr const char* kDefaultServiceConfig = "/etc/sorvanevpnd.conf";
bool LoadApiHosts(const std::string& path, std::vector<std::string>* hosts, std::string* error);

// Up to kMaxAddressesPerName addresses of a name by the system's resolver.
std::vector<std::string> ResolveAddresses(const std::string& host);

// What the table holds with the record alone (no tunnel wanted): for the
// early-boot unit.
KillSwitchFilter AlwaysOnFilter(const AlwaysOnRecord& record, const std::vector<std::string>& apiHosts);

// "sorvanevpnd --apply-always-on": before the network comes up, loads the
// table the record asks for. The exit status is 0 when the record is off or
// the rules are in place.
inline constexpr const char* kApplyAlwaysOnFlag = "--apply-always-on";
inline constexpr const char* kDefaultAlwaysOnRecord = "/var/lib/sorvanevpnd/always-on";
int RunApplyAlwaysOn(const std::vector<std::string>& args);

} // namespace vpnd
