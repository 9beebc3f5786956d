/*
 * Keeps a record of the servers each user may reach while traffic outside the VPN is blocked, and
 * turns it into firewall rules. SetUserList resolves a user's hosts and replaces that user's
 * entries; Save and Restore convert the record to and from the text that SaveAlwaysOn and
 * LoadAlwaysOn keep on disk. The API hosts from LoadApiHosts are applied both when a list is set
 * and when Apis reads the entries, so a host taken off the configuration stops counting without a
 * rewrite of the record. RunApplyAlwaysOn joins these steps into one command that hands a ruleset
 * to nft.
 */
#include "firewall/AlwaysOn.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "firewall/Nft.h"
#include "platform/ServiceHosts.h"
#include "ServiceLog.h"
#include "ServiceShared.h"

namespace vpnd {

namespace {

constexpr const char* kRecordHeader = "sorvanevpnd always-on 1";

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// Accepts digits only, so a sign is refused. The limit of 10 characters keeps stoll from
// overflowing and throwing, yet admits 4294967294, the highest uid Restore takes.
bool ParseInt(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *out = std::stoll(text);
  return *out >= min && *out <= max;
}

} // namespace

// The host is compared as given and not resolved: an address matches only an allowed address, by
// canonical form, and a name matches regardless of case. A DNS port is refused even for an allowed
// host.
bool IsAllowedApi(const std::string& host, int port, const std::vector<std::string>& apiHosts) {
  if (IsDnsPort(port) || port < 1 || port > 65535)
    return false;
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  bool v6 = false;
  std::string literal = CanonicalAddress(host, &v6);
  for (const std::string& allowed : apiHosts) {
    std::string allowedLiteral = CanonicalAddress(allowed, &v6);
    if (!literal.empty() ? literal == allowedLiteral : lower(host) == lower(allowed))
      return true;
  }
  return false;
}

namespace {

std::string EntryLine(const AlwaysOnRecord::Entry& e) {
  return "entry " + std::to_string(e.uid) + (e.kind == engine::AllowEntry::Kind::Api ? " api " : " server ") +
         e.host + " " + e.address + " " + std::to_string(e.port) + "\n";
}

} // namespace

// The new list is built in mine and m_entries changes only at the end, so false leaves the record
// as it was. Items that may not be let out are reported in *dropped and skipped without failing
// the call.
bool AlwaysOnRecord::SetUserList(uid_t uid, const std::vector<engine::AllowEntry>& list, const Resolver& resolve,
                                 const std::vector<std::string>& apiHosts, std::vector<std::string>* dropped,
                                 std::string* error) {
  // A user counts while at least one entry is theirs. Someone already in the record can replace
  // their list even when it is full; only a newcomer needs a free place.
  std::set<uid_t> users;
  for (const Entry& e : m_entries)
    users.insert(e.uid);
  if (!users.count(uid) && users.size() >= kMaxUsers) {
    *error = "the list of servers to let out has no room for another user";
    return false;
  }
  std::vector<Entry> mine;
  std::size_t bytes = 0;
  for (const engine::AllowEntry& item : list) {
    if (item.kind == engine::AllowEntry::Kind::Api && !IsAllowedApi(item.host, item.port, apiHosts)) {
      dropped->push_back("not let out: " + item.host + " port " + std::to_string(item.port) +
                         (IsDnsPort(item.port) ? " is a DNS port" : " is not an API host the administrator allows"));
      continue;
    }
    std::vector<std::string> addresses;
    bool v6 = false;
    std::string literal = CanonicalAddress(item.host, &v6);
    if (!literal.empty()) {
      if (!IsServerAddress(literal)) {
        dropped->push_back("not let out: " + item.host + " is not an address a server can have");
        continue;
      }
      addresses.push_back(literal);
    } else {
      for (const std::string& address : resolve(item.host)) {
        std::string canonical = CanonicalAddress(address, &v6);
        if (!canonical.empty() && IsServerAddress(canonical) && addresses.size() < kMaxAddressesPerName)
          addresses.push_back(canonical);
      }
      // Not resolvable now (no network, or it is blocked): what it was.
      if (addresses.empty())
        for (const Entry& e : m_entries)
          if (e.uid == uid && e.host == item.host && addresses.size() < kMaxAddressesPerName)
            addresses.push_back(e.address);
    }
    for (const std::string& address : addresses) {
      Entry entry{uid, item.kind, item.host, address, item.port};
      // A host listed twice, or a name that resolves to the same address twice, leads to equal
      // entries; they are stored and counted once.
      if (std::find(mine.begin(), mine.end(), entry) == mine.end()) {
        bytes += EntryLine(entry).size();
        mine.push_back(entry);
      }
    }
  }
  if (bytes > kMaxBytesPerUser) {
    *error = "the list of servers to let out is larger than a user's share of the record (" +
             std::to_string(kMaxBytesPerUser / 1024) + " KiB)";
    return false;
  }
  // The old entries must stay until here, because the fallback for names that do not resolve reads
  // the user's earlier addresses from them.
  std::erase_if(m_entries, [uid](const Entry& e) { return e.uid == uid; });
  m_entries.insert(m_entries.end(), mine.begin(), mine.end());
  return true;
}

// Server entries are left out, and the API entries are checked against the apiHosts of this call.
// The set sorts the result and merges duplicates, so two names of one user with the same address
// and port give one item.
std::vector<AllowedApi> AlwaysOnRecord::Apis(const std::vector<std::string>& apiHosts) const {
  std::set<AllowedApi> apis;
  for (const Entry& e : m_entries)
    if (e.kind == engine::AllowEntry::Kind::Api && IsAllowedApi(e.host, e.port, apiHosts))
      apis.insert({e.uid, e.address, e.port});
  return {apis.begin(), apis.end()};
}

std::vector<AllowedApi> AlwaysOnRecord::ApiFor(uid_t uid, const std::vector<std::string>& apiHosts) const {
  std::vector<AllowedApi> apis;
  for (const AllowedApi& api : Apis(apiHosts))
    if (api.uid == uid)
      apis.push_back(api);
  return apis;
}

// Matches the host exactly, including case, whatever the kind or port. The first entry wins, which
// is the first address kept when the list was set.
std::optional<std::string> AlwaysOnRecord::KnownAddress(uid_t uid, const std::string& host) const {
  for (const Entry& e : m_entries)
    if (e.uid == uid && e.host == host)
      return e.address;
  return std::nullopt;
}

std::string AlwaysOnRecord::Save() const {
  std::string text = std::string(kRecordHeader) + "\n";
  text += std::string("enabled ") + (enabled ? "yes" : "no") + "\n";
  text += std::string("forwarded ") + (forwardedFree ? "free" : "blocked") + "\n";
  for (const Entry& e : m_entries)
    text += EntryLine(e);
  return text;
}

// The record is reset first and filled only after a complete read, so after false it holds the
// defaults. One unknown or malformed line refuses the whole text. The forwarded line may be
// missing and then keeps its default, while enabled must appear; a repeated setting takes its last
// value.
bool AlwaysOnRecord::Restore(const std::string& text) {
  *this = AlwaysOnRecord();
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordHeader)
    return false;
  AlwaysOnRecord read;
  bool sawEnabled = false;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> w = Words(line);
    if (w.empty())
      continue;
    if (w[0] == "enabled" && w.size() == 2 && (w[1] == "yes" || w[1] == "no")) {
      read.enabled = w[1] == "yes";
      sawEnabled = true;
    } else if (w[0] == "forwarded" && w.size() == 2 && (w[1] == "free" || w[1] == "blocked")) {
      read.forwardedFree = w[1] == "free";
    } else if (w[0] == "entry" && w.size() == 6 && (w[2] == "api" || w[2] == "server")) {
      long long uid = 0, port = 0;
      bool v6 = false;
      std::string address = CanonicalAddress(w[4], &v6);
      std::vector<engine::AllowEntry> check;
      std::string error;
      // The uid bound leaves out 4294967295, which is (uid_t)-1 and not a real user. Kind, host
      // and port are checked by rebuilding a list line, such as "api api.example.com 443", for
      // ParseAllowList.
      if (!ParseInt(w[1], 0, 0xfffffffeLL, &uid) || !ParseInt(w[5], 1, 65535, &port) || address.empty() ||
          !IsServerAddress(address) ||
          !engine::ParseAllowList(w[2] + " " + w[3] + " " + w[5] + "\n", &check, &error) ||
          ++count > kMaxUsers * engine::kMaxAllowEntries * kMaxAddressesPerName)
        return false;
      read.m_entries.push_back({static_cast<uid_t>(uid),
                                w[2] == "api" ? engine::AllowEntry::Kind::Api : engine::AllowEntry::Kind::Server,
                                w[3], address, static_cast<int>(port)});
    } else {
      return false;
    }
  }
  if (!sawEnabled)
    return false;
  *this = std::move(read);
  return true;
}

// A missing file is a valid start: it gives a default record and true. A failed load leaves
// defaults as well, so callers must go by the return value and not by the record's fields.
bool LoadAlwaysOn(const std::string& path, AlwaysOnRecord* record, std::string* error) {
  *record = AlwaysOnRecord();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT)
      return true;
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  constexpr std::size_t kLimit = AlwaysOnRecord::kMaxBytes + 65536;
  // Reading stops once the text reaches kLimit, and a text of that size is refused below, so an
  // oversized file costs less than one buffer beyond the limit.
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kLimit)
    text.append(buffer, static_cast<std::size_t>(n));
  int readErrno = errno;
  close(fd);
  if (n < 0) {
    *error = "cannot read " + path + ": " + std::strerror(readErrno);
    return false;
  }
  if (text.size() >= kLimit || !record->Restore(text)) {
    *error = path + " is not a record of this service";
    return false;
  }
  return true;
}

bool SaveAlwaysOn(const std::string& path, const AlwaysOnRecord& record, std::string* error) {
  std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::string text = record.Save();
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data has to reach the disk before rename makes it the record, or a crash could leave an
  // incomplete file under the final name. fsync and close stand before ok so that they run even
  // after a failed write.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool LoadApiHosts(const std::string& path, std::vector<std::string>* hosts, std::string* error) {
  // The built-in hosts are in place before anything can fail, so the list is usable even when
  // false is returned; RunApplyAlwaysOn relies on that.
  hosts->assign(std::begin(platform::kBuiltInApiHosts), std::end(platform::kBuiltInApiHosts));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return true;
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  constexpr std::size_t kLimit = 256 * 1024;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kLimit)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0 || text.size() >= kLimit) {
    *error = "cannot read " + path + (n < 0 ? "" : ": larger than " + std::to_string(kLimit / 1024) + " KiB");
    return false;
  }
  std::vector<std::string> more;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Text from '#' on is dropped: "api-host api.example.com # lab" leaves two words, and a line
    // with only a comment leaves none and is skipped.
    std::vector<std::string> w = Words(line.substr(0, line.find('#')));
    std::vector<engine::AllowEntry> check;
    std::string why;
    if (w.empty())
      continue;
    // Port 443 only completes the line so that ParseAllowList can check the name; it is not
    // stored.
    if (w.size() != 2 || w[0] != "api-host" || !engine::ParseAllowList("api " + w[1] + " 443\n", &check, &why)) {
      *error = path + " line " + std::to_string(number) + ": not \"api-host NAME\"";
      return false;
    }
    more.push_back(w[1]);
  }
  // Added only after the whole file has passed, so one bad line keeps out all of the file's hosts.
  hosts->insert(hosts->end(), more.begin(), more.end());
  return true;
}

std::vector<std::string> ResolveAddresses(const std::string& host) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, getaddrinfo does not repeat each address for stream, datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
    return addresses;
  for (addrinfo* a = list; a && addresses.size() < AlwaysOnRecord::kMaxAddressesPerName; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    const void* raw = a->ai_family == AF_INET    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                      : a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                 : nullptr;
    if (raw && inet_ntop(a->ai_family, raw, text, sizeof text) &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.emplace_back(text);
  }
  freeaddrinfo(list);
  return addresses;
}

// Does not look at record.enabled; the caller decides first whether the filter is wanted, as
// RunApplyAlwaysOn does.
KillSwitchFilter AlwaysOnFilter(const AlwaysOnRecord& record, const std::vector<std::string>& apiHosts) {
  KillSwitchFilter filter;
  filter.apis = record.Apis(apiHosts);
  filter.forwardedFree = record.forwardedFree;
  return filter;
}

// Returns 0 when the rules are loaded or the record says off, 1 when nft did not take them and 2
// for bad arguments.
int RunApplyAlwaysOn(const std::vector<std::string>& args) {
  std::string path = kDefaultAlwaysOnRecord;
  std::string nft = KillSwitch::DefaultNftPath();
  std::string config = kDefaultServiceConfig;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A path must be absolute. A missing, empty or relative one ends in the same message as an
    // unknown option.
    if ((args[i] == "--record" || args[i] == "--nft" || args[i] == "--config") && i + 1 < args.size() &&
        !args[i + 1].empty() && args[i + 1][0] == '/') {
      (args[i] == "--record" ? path : args[i] == "--nft" ? nft : config) = args[i + 1];
      ++i;
    } else {
      ServiceLog("--apply-always-on: unknown option \"" + args[i] + "\"");
      return 2;
    }
  }
  AlwaysOnRecord record;
  std::string error, text;
  KillSwitchFilter filter;
  std::vector<std::string> apiHosts;
  if (!LoadApiHosts(config, &apiHosts, &error))
    ServiceLog("always require the VPN: " + error + "; only the built-in API hosts are let out");
  if (!LoadAlwaysOn(path, &record, &error)) {
    // A record that cannot be read may have said "on": block, let nothing
    // out but the link's own needs. The service says more when it starts.
    ServiceLog("always require the VPN: " + error + "; traffic is blocked until the service decides");
    filter = KillSwitchFilter();
  } else if (!record.enabled) {
    return 0;
  } else {
    filter = AlwaysOnFilter(record, apiHosts);
  }
  // If no ruleset can be made from the filter, a default filter without its exceptions takes its
  // place, so this failure leads to more blocking and not to none.
  if (!KillSwitchRuleset(filter, &text, &error)) {
    ServiceLog("always require the VPN: " + error + "; traffic is blocked without exceptions");
    KillSwitchRuleset(KillSwitchFilter(), &text, &error);
  }
  // nft reads the ruleset from standard input and applies it as a whole or not at all, so a
  // refusal leaves the earlier rules in place.
  NftResult result = RunNft(nft, {"-f", "-"}, text);
  if (!result.ran || result.status != 0) {
    ServiceLog("always require the VPN: nft refused the rules (" + OneLine(result.output) +
               "): traffic is NOT blocked");
    return 1;
  }
  ServiceLog("always require the VPN: traffic leaves only to " + std::to_string(filter.apis.size()) +
             " API servers (each for its user), on loopback and for DHCP and neighbour discovery until a tunnel is up");
  return 0;
}

} // namespace vpnd
