#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <tuple>
#include <vector>

#include "ServiceProtocol.h"

namespace vpnd {

// The kill switch: while a caller who asked for it ("OPTION block-without-vpn
// yes") wants a tunnel, traffic leaves the machine only through the tunnel,
// to its server (or its SOCKS proxy), on loopback and for DHCP. The rules sit
// in a table of the service's own; nothing else of the firewall is touched.

inline constexpr const char* kKillSwitchTable = "sorvanevpnd";

// An address, port and protocol the service's openvpn must reach outside
// the tunnel.
struct AllowedServer {
  std::string address;
  int port = 0;
  bool tcp = false;
  bool operator<(const AllowedServer& o) const {
    return std::tie(address, port, tcp) < std::tie(o.address, o.port, o.tcp);
  }
  bool operator==(const AllowedServer& o) const { return address == o.address && port == o.port && tcp == o.tcp; }
};

// An API server one user's client signs in to while traffic is blocked:
// TCP from that user's processes only.
struct AllowedApi {
  uid_t uid = 0;
  std::string address;
  int port = 0;
  bool operator<(const AllowedApi& o) const {
    return std::tie(uid, address, port) < std::tie(o.uid, o.address, o.port);
  }
  bool operator==(const AllowedApi& o) const { return uid == o.uid && address == o.address && port == o.port; }
};

// DNS ports: never an API server's, whoever names them.
bool IsDnsPort(int port);

// What the rules let out besides loopback and DHCP.
struct KillSwitchFilter {
  // Only root's sockets (the service's openvpn runs as root; no user's
  // process, in a user namespace or not, has a socket of uid 0).
  std::vector<AllowedServer> servers;
  std::vector<std::string> devices;
  // DNS (ports 53 and 853) through a device goes only to the servers pushed
  // for it: a device named here with no server sends no DNS at all; one not
  // named here is not restricted (the service does not set DNS).
  std::map<std::string, std::vector<std::string>> dns;
  // Traffic the machine forwards (containers, virtual machines) leaves only
  // through the tunnels too, unless every claim leaves it alone.
  bool forwardedFree = false;
  // TCP to each from its user's processes alone.
  std::vector<AllowedApi> apis;
};

// What openvpn connects to outside the tunnel: the SOCKS proxy (TCP) when
// one is used, else the server over the profile's protocol.
AllowedServer FirstHop(const engine::TunnelOptions& options, bool tcp = false);

// The input for "nft -f -" that replaces the table in one transaction.
// False with the reason when an address or a device name is unfit: nothing
// outside goes into the text unchecked.
bool KillSwitchRuleset(const KillSwitchFilter& filter, std::string* text, std::string* error);
// The input for "nft -f -" that deletes the table whether or not it exists.
std::string KillSwitchRemoval();

using KillSwitchClock = std::chrono::steady_clock;

// The process a claim belongs to; its start time tells it from a later
// process of the same pid.
struct ClaimOwner {
  pid_t pid = -1;
  std::string startTime;
  bool operator==(const ClaimOwner& o) const { return pid == o.pid && startTime == o.startTime; }
};

// Who holds the kill switch and what each claim lets out. Decisions only:
// the time and whether an owner still lives come from the caller.
//
// A claim belongs to the process that wants the tunnel (the engine's parent,
// the client) and to its user. Each request of its owner adds a tunnel to
// it. The claim goes when the engine asks to stop while its owner lives and
// no other tunnel of the owner runs, when the user lifts it, or when none of
// its tunnels has run for kIdle while the owner lives (the client's retries
// start a new engine within seconds; a client that gave up has decided). A
// tunnel that ended by itself keeps the claim, for the retry; its server is
// let out only while a tunnel to it runs (the retry's request names it again).
//
// It fails closed: an owner gone without a stop it chose (killed, crashed;
// its engine's stop after that is the engine following it, not the user)
// leaves the claim held for its user, blocking, until the user's client
// connects again (a new claim of the user takes the held ones over) or lifts
// it. A held claim of no known user (the service lost its record) is
// anyone's to take over or lift.
class KillSwitchClaims {
public:
  using TunnelId = std::uint64_t;
  static constexpr std::chrono::seconds kIdle{30};
  // After the engine's stop, the owner's next request (a new location) takes
  // the claim up again within this time; no gap lets traffic out between.
  static constexpr std::chrono::seconds kStopGrace{3};
  static constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

  // A request of owner (of user uid) for the server it named as host. The
  // owner's tunnels that ended before are forgotten: the new one replaces
  // them; so are the user's held claims.
  TunnelId Add(const ClaimOwner& owner, uid_t uid, const std::string& host, const AllowedServer& server,
               KillSwitchClock::time_point now);
  // The address a claim of owner already allowed for host.
  std::optional<std::string> KnownAddress(const ClaimOwner& owner, const std::string& host) const;
  // openvpn opened its device (names unfit for the rules are ignored).
  // dns: the only DNS servers its DNS may go to (none until they are
  // known), or no restriction.
  void SetDevice(TunnelId tunnel, const std::string& device,
                 std::optional<std::vector<std::string>> dns = std::nullopt);
  // The DNS servers pushed for the tunnel.
  void SetDns(TunnelId tunnel, const std::vector<std::string>& servers);
  // The claim leaves forwarded traffic alone.
  void SetForwardedFree(TunnelId tunnel, bool free);
  // The tunnel ended by itself: the claim stays.
  void Ended(TunnelId tunnel, KillSwitchClock::time_point now);
  // The engine asked to stop: true when the claim is to go with it (after
  // kStopGrace, unless the owner asks again; at once when the owner ends).
  // With its owner gone the claim is held instead.
  bool Stopped(TunnelId tunnel, bool ownerAlive, KillSwitchClock::time_point now);

  struct Released {
    ClaimOwner owner;
    std::string reason;
    bool held = false; // not released: held for its user
  };
  // Claims whose owner is gone are held; those that stayed idle too long
  // while their owner lives are removed.
  std::vector<Released> Expire(KillSwitchClock::time_point now, const std::function<bool(const ClaimOwner&)>& alive);

  // The user's claims that block without a running tunnel (held, or
  // waiting for a retry), and those of no known user.
  bool Blocking(uid_t uid) const;
  // Removes them; how many went.
  int Lift(uid_t uid);
  // The users whose claims block without a running tunnel (kUnknownUser
  // for a claim of no known user), once each; LiftAll removes all of them.
  std::vector<uid_t> BlockingUsers() const;
  int LiftAll();

  // What survives the service's restart: owners, users and servers (the
  // tunnels themselves end with the service). Restore takes it back, every
  // tunnel ended; false when the text is not such a record.
  std::string Save() const;
  bool Restore(const std::string& text, KillSwitchClock::time_point now);
  // A block found without a record: held for no known user.
  void HoldUnknown(KillSwitchClock::time_point now);

  KillSwitchFilter Filter() const;
  bool Empty() const { return m_claims.empty(); }
  // The known users of the claims.
  std::vector<uid_t> Users() const;

private:
  struct Tunnel {
    TunnelId id = 0;
    AllowedServer server;
    std::string device;
    std::optional<std::vector<std::string>> dns;
    bool running = true;
  };
  struct Claim {
    ClaimOwner owner;
    uid_t uid = kUnknownUser;
    bool held = false;
    std::vector<Tunnel> tunnels;
    std::map<std::string, std::string> addresses;
    KillSwitchClock::time_point lastActivity;
    bool forwardedFree = false;
    std::optional<KillSwitchClock::time_point> stoppedAt;
    bool AnyRunning() const;
  };
  Claim* Find(TunnelId tunnel, Tunnel** found);
  bool Mine(const Claim& claim, uid_t uid) const { return claim.uid == uid || claim.uid == kUnknownUser; }

  std::vector<Claim> m_claims;
  TunnelId m_next = 1;
};

class KillSwitch;
class AlwaysOnRecord;

// One connection's part of a claim. Ends as "the tunnel ended by itself"
// unless Stopped() was called.
class KillSwitchHold {
public:
  using Note = std::function<void(const std::string&)>;
  KillSwitchHold(KillSwitch& owner, KillSwitchClaims::TunnelId id, Note note)
      : m_switch(owner), m_id(id), m_note(std::move(note)) {}
  ~KillSwitchHold();
  KillSwitchHold(const KillSwitchHold&) = delete;
  KillSwitchHold& operator=(const KillSwitchHold&) = delete;

  // dns as for KillSwitchClaims::SetDevice.
  void Device(const std::string& device, std::optional<std::vector<std::string>> dns = std::nullopt);
  // The DNS servers pushed for the tunnel.
  void Dns(const std::vector<std::string>& servers);
  // The engine sent STOP.
  void Stopped();

private:
  KillSwitch& m_switch;
  KillSwitchClaims::TunnelId m_id;
  Note m_note;
  bool m_done = false;
};

// The claims of the service's run and the table that carries them out;
// shared by the connection threads. A thread of its own checks the owners
// about every second while there are claims.
class KillSwitch {
public:
  // recordPath: where the claims are kept for the next run (a root-only
  // folder that outlives the service, not a reboot).
  explicit KillSwitch(std::string recordPath, std::string nftPath = DefaultNftPath());
  ~KillSwitch();

  static std::string DefaultNftPath();

  // At start: a table a previous run left stays, with the claims its record
  // names (held, or waiting for their owner's retry); a table without a
  // record is held for no known user. Without a table the record goes. One
  // line per thing done.
  std::vector<std::string> TakeOverLeftover();

  // A caller's question: does traffic stay blocked for uid without a
  // tunnel (because of a claim, or because the machine always requires the
  // VPN); lift what is the user's to lift. Lines for the caller.
  enum class BlockState { Open, Blocking, AlwaysOn };
  BlockState State(uid_t uid);
  bool Blocking(uid_t uid) { return State(uid) != BlockState::Open; }
  std::vector<std::string> Lift(uid_t uid);
  // Every user's blocks, for an administrator: whose claims block, and
  // lifting them all.
  std::vector<uid_t> BlockingUsers();
  std::vector<std::string> LiftAll();

  // Always requiring the VPN (see AlwaysOnRecord), kept at path. Load at
  // start, before TakeOverLeftover; a damaged record is taken as on with
  // nothing allowed (it fails closed; turning it off writes a fresh one).
  std::vector<std::string> LoadAlwaysOn(const std::string& path);
  // The hosts a client may name as its API server (see LoadApiHosts).
  void SetApiHosts(std::vector<std::string> hosts);
  bool AlwaysOnEnabled();
  // An administrator's decision; false with the reason when it cannot be
  // kept (nothing changes then).
  bool SetAlwaysOn(bool on, bool forwardedFree, std::vector<std::string>* lines, std::string* error);
  // What uid's client must reach while the VPN is required and down. Names
  // are resolved here, without the lock, within a time budget.
  bool AllowForAlwaysOn(uid_t uid, const std::vector<engine::AllowEntry>& list, std::vector<std::string>* lines,
                        std::string* error);

  // For a request with the option, before openvpn starts: the owner is read
  // from /proc (the engine's parent), a host name is resolved here (openvpn
  // gets the address, so it needs no DNS outside the tunnel) and the rules
  // are in place before this returns. note gets what is applied. nullptr
  // with the reason when no claim could be taken.
  // tcp: the profile's protocol is TCP.
  std::unique_ptr<KillSwitchHold> Claim(pid_t enginePid, uid_t uid, engine::TunnelOptions& options, bool tcp,
                                        const KillSwitchHold::Note& note, std::string* error);

  // The service stops: the claims stay in their record and the table stays
  // while there are any (a stop the users did not choose must not let
  // traffic out); the next start takes them over. Lines for the log.
  std::vector<std::string> Shutdown();

private:
  friend class KillSwitchHold;
  // Brings the table in line with the claims; lines for the log. Called
  // with the lock held.
  std::vector<std::string> ApplyLocked(const std::string& why);
  // The claims' filter with what always requiring the VPN lets out.
  KillSwitchFilter FilterLocked() const;
  void Monitor();
  void SaveLocked();

  std::string m_nft;
  std::string m_recordPath;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  KillSwitchClaims m_claims;
  // Whose each tunnel is, to tell an engine's stop from its client's end.
  std::map<KillSwitchClaims::TunnelId, ClaimOwner> m_owners;
  // The ruleset in force (empty: no table of ours).
  std::string m_applied;
  std::string m_alwaysOnPath;
  std::unique_ptr<AlwaysOnRecord> m_alwaysOn;
  std::vector<std::string> m_apiHosts;
  bool m_stopping = false;
  std::thread m_thread;
};

// The pid of a process's parent and whether it still runs (not a zombie);
// -1 when it is gone.
pid_t ParentPid(pid_t pid);
bool ProcessRuns(const ClaimOwner& owner);

} // namespace vpnd
