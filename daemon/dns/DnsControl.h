#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dns/DnsPushed.h"

namespace vpnd {

// How the service applies a tunnel's DNS (--dns): auto takes resolved where
// it runs and the resolver file is its own, else resolvconf where it is
// installed and the resolver file is its own, else the resolver file itself.
enum class DnsMode { Auto, Resolved, Resolvconf, File, Off };

bool ParseDnsMode(std::string_view text, DnsMode* mode);
const char* DnsModeName(DnsMode mode);

struct DnsConfig {
  DnsMode mode = DnsMode::Auto;
  std::string resolvConf = "/etc/resolv.conf";
  // The programs and resolved's socket; empty programs are looked for in the
  // usual folders.
  std::string resolvectl;
  std::string resolvconf;
  std::string resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
  // Where the resolver file is read-only to the service (the shipped unit),
  // this helper changes it (ResolverHelper.h); empty: never.
  std::string resolverHelper;
};

// Changes the resolver file directly, or, where that fails with "Read-only
// file system" and path is the helper's file, through the helper.
struct ResolverWriter {
  std::string helperSocket;
  bool Write(const std::string& path, const std::string& content, bool create, std::string* error) const;
  bool Remove(const std::string& path, std::string* error) const;
};

// systemd-resolved: the tunnel's link gets the servers, the routing domain
// "~." (every name goes there) and the search domains, and is the default
// route for names; `resolvectl revert` undoes all of it.
std::vector<std::vector<std::string>> ResolvedApplyCommands(const std::string& resolvectl, const DnsSettings& dns);
std::vector<std::string> ResolvedRevertCommand(const std::string& resolvectl, const std::string& device);

// resolvconf: a record of our own for the device, read from standard input.
std::vector<std::string> ResolvconfAddCommand(const std::string& resolvconf, const std::string& device);
std::vector<std::string> ResolvconfDeleteCommand(const std::string& resolvconf, const std::string& device);
std::string ResolvconfRecords(const DnsSettings& dns);

// The resolver file while the tunnel is up: its servers (the resolver reads
// three), its search domains and the original's "options" lines.
std::string ComposeResolverFile(std::string_view original, const DnsSettings& dns);

// Reads a file of at most 1 MiB; a missing file is no error (exists false).
bool ReadSmallFile(const std::string& path, std::string* content, bool* exists, std::string* error);

// Replaces a file's bytes in place: same inode, so a bind mount or a link to
// it sees the change. With create, a missing file is made (0644).
bool WriteInPlace(const std::string& path, const std::string& content, bool create, std::string* error);

// What the service did to the resolver file, enough to undo it.
struct ResolverFileChange {
  std::string path;
  bool existed = true;
  std::string original;
  std::string written;
};

enum class RestoreOutcome {
  Restored,       // it held what we wrote: the original is back (or the file gone again)
  AlreadyBack,    // it holds the original already
  ChangedByOther, // someone else wrote it meanwhile: left as it is
  Failed,
};

// Puts the original back only while the file still holds what the service
// wrote (or the start of it, cut short by a crash): a file someone else wrote
// meanwhile, a DHCP client renewing its lease say, is newer than our copy
// and stays.
RestoreOutcome RestoreResolverFile(const ResolverFileChange& change, std::string* error,
                                   const ResolverWriter& writer = {});

// The machine's DNS for the tunnels of the service. Only one tunnel's DNS is
// applied at a time: the first tunnel that asks owns it until it releases
// it; the others are told and keep the machine's DNS. What is applied is
// recorded in the state folder first (with the resolver file's original),
// so a service that died undoes it at its next start. Safe from every thread.
class DnsControl {
public:
  DnsControl(DnsConfig config, std::string stateFolder);

  DnsMode Mode() const { return m_config.mode; }
  // openvpn's --up command, or empty when DNS is off (or the service's own
  // program cannot be named on openvpn's command line).
  const std::string& UpCommand() const { return m_upCommand; }

  // Undoes what a previous run recorded. One line per thing done.
  std::vector<std::string> RestoreAfterCrash();
  // Applies a tunnel's DNS for owner (a name unique to the tunnel) and
  // returns the lines to tell.
  // failed, when given, is set when DNS was to be set and could not be:
  // names then go to the machine's resolvers, outside the tunnel.
  std::vector<std::string> Apply(const std::string& owner, const DnsSettings& dns, bool* failed = nullptr);
  // Undoes owner's DNS, if it holds it.
  std::vector<std::string> Release(const std::string& owner);

  // The backend auto picks on this machine now.
  DnsMode Choose() const;

private:
  std::string StatePath(const char* name) const { return m_stateFolder + "/" + name; }
  bool Record(const std::string& text, std::string* error);
  void ForgetRecord();
  std::vector<std::string> Undo(DnsMode backend, const std::string& device, const std::string& why);
  std::string Program(const std::string& configured, const char* name) const;

  DnsConfig m_config;
  std::string m_stateFolder;
  std::string m_upCommand;
  std::mutex m_mutex;
  std::string m_owner;
  DnsMode m_backend = DnsMode::Off;
  std::string m_device;
  ResolverFileChange m_change;
};

// "/path/of/sorvanevpnd --openvpn-up" from /proc/self/exe, or empty when the
// path holds what openvpn would split or unquote.
std::string OpenVpnUpCommand();

} // namespace vpnd
