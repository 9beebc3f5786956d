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
// loopback, for DHCP and neighbour discovery, and to the servers the users'
// clients named (their API server, so they can sign in, and the VPN servers
// of their last location list). The record is a root-only file that
// outlives reboots.
class AlwaysOnRecord {
public:
  static constexpr std::size_t kMaxUsers = 64;
  static constexpr std::size_t kMaxAddressesPerName = 4;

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
  // that cannot be resolved now keeps the addresses it had. False with the
  // reason when the record has no room for another user.
  bool SetUserList(uid_t uid, const std::vector<engine::AllowEntry>& list, const Resolver& resolve,
                   std::string* error);
  // Every address and port to let out, once each.
  std::vector<AllowedServer> Allowed() const;
  // The API servers uid's client named: its way to sign in while a kill
  // switch of its blocks traffic, always required or not.
  std::vector<AllowedServer> ApiFor(uid_t uid) const;
  // An address some client's list gave for a name.
  std::optional<std::string> KnownAddress(const std::string& host) const;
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

// Up to kMaxAddressesPerName addresses of a name by the system's resolver.
std::vector<std::string> ResolveAddresses(const std::string& host);

// What the table holds with the record alone (no tunnel wanted): for the
// early-boot unit.
KillSwitchFilter AlwaysOnFilter(const AlwaysOnRecord& record);

// "sorvanevpnd --apply-always-on": before the network comes up, loads the
// table the record asks for. The exit status is 0 when the record is off or
// the rules are in place.
inline constexpr const char* kApplyAlwaysOnFlag = "--apply-always-on";
inline constexpr const char* kDefaultAlwaysOnRecord = "/var/lib/sorvanevpnd/always-on";
int RunApplyAlwaysOn(const std::vector<std::string>& args);

} // namespace vpnd
