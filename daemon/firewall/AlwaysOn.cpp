#include "firewall/AlwaysOn.h"

#include <algorithm>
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

bool ParseInt(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *out = std::stoll(text);
  return *out >= min && *out <= max;
}

} // namespace

bool AlwaysOnRecord::SetUserList(uid_t uid, const std::vector<engine::AllowEntry>& list, const Resolver& resolve,
                                 std::string* error) {
  std::set<uid_t> users;
  for (const Entry& e : m_entries)
    users.insert(e.uid);
  if (!users.count(uid) && users.size() >= kMaxUsers) {
    *error = "the list of servers to let out has no room for another user";
    return false;
  }
  std::vector<Entry> mine;
  for (const engine::AllowEntry& item : list) {
    std::vector<std::string> addresses;
    bool v6 = false;
    std::string literal = CanonicalAddress(item.host, &v6);
    if (!literal.empty()) {
      addresses.push_back(literal);
    } else {
      for (const std::string& address : resolve(item.host)) {
        std::string canonical = CanonicalAddress(address, &v6);
        if (!canonical.empty() && addresses.size() < kMaxAddressesPerName)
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
      if (std::find(mine.begin(), mine.end(), entry) == mine.end())
        mine.push_back(entry);
    }
  }
  std::erase_if(m_entries, [uid](const Entry& e) { return e.uid == uid; });
  m_entries.insert(m_entries.end(), mine.begin(), mine.end());
  return true;
}

std::vector<AllowedServer> AlwaysOnRecord::Allowed() const {
  std::set<AllowedServer> servers;
  for (const Entry& e : m_entries)
    servers.insert({e.address, e.port});
  return {servers.begin(), servers.end()};
}

std::vector<AllowedServer> AlwaysOnRecord::ApiFor(uid_t uid) const {
  std::set<AllowedServer> servers;
  for (const Entry& e : m_entries)
    if (e.uid == uid && e.kind == engine::AllowEntry::Kind::Api)
      servers.insert({e.address, e.port});
  return {servers.begin(), servers.end()};
}

std::optional<std::string> AlwaysOnRecord::KnownAddress(const std::string& host) const {
  for (const Entry& e : m_entries)
    if (e.host == host)
      return e.address;
  return std::nullopt;
}

std::string AlwaysOnRecord::Save() const {
  std::string text = std::string(kRecordHeader) + "\n";
  text += std::string("enabled ") + (enabled ? "yes" : "no") + "\n";
  text += std::string("forwarded ") + (forwardedFree ? "free" : "blocked") + "\n";
  for (const Entry& e : m_entries)
    text += "entry " + std::to_string(e.uid) + (e.kind == engine::AllowEntry::Kind::Api ? " api " : " server ") +
            e.host + " " + e.address + " " + std::to_string(e.port) + "\n";
  return text;
}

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
      if (!ParseInt(w[1], 0, 0xfffffffeLL, &uid) || !ParseInt(w[5], 1, 65535, &port) || address.empty() ||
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
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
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
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> ResolveAddresses(const std::string& host) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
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

KillSwitchFilter AlwaysOnFilter(const AlwaysOnRecord& record) {
  KillSwitchFilter filter;
  filter.servers = record.Allowed();
  filter.forwardedFree = record.forwardedFree;
  return filter;
}

int RunApplyAlwaysOn(const std::vector<std::string>& args) {
  std::string path = kDefaultAlwaysOnRecord;
  std::string nft = KillSwitch::DefaultNftPath();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--record" || args[i] == "--nft") && i + 1 < args.size() && !args[i + 1].empty() &&
        args[i + 1][0] == '/') {
      (args[i] == "--record" ? path : nft) = args[i + 1];
      ++i;
    } else {
      ServiceLog("--apply-always-on: unknown option \"" + args[i] + "\"");
      return 2;
    }
  }
  AlwaysOnRecord record;
  std::string error, text;
  KillSwitchFilter filter;
  if (!LoadAlwaysOn(path, &record, &error)) {
    // A record that cannot be read may have said "on": block, let nothing
    // out but the link's own needs. The service says more when it starts.
    ServiceLog("always require the VPN: " + error + "; traffic is blocked until the service decides");
    filter = KillSwitchFilter();
  } else if (!record.enabled) {
    return 0;
  } else {
    filter = AlwaysOnFilter(record);
  }
  if (!KillSwitchRuleset(filter, &text, &error)) {
    ServiceLog("always require the VPN: " + error + "; traffic is blocked without exceptions");
    KillSwitchRuleset(KillSwitchFilter(), &text, &error);
  }
  NftResult result = RunNft(nft, {"-f", "-"}, text);
  if (!result.ran || result.status != 0) {
    ServiceLog("always require the VPN: nft refused the rules (" + OneLine(result.output) +
               "): traffic is NOT blocked");
    return 1;
  }
  ServiceLog("always require the VPN: traffic leaves only to " + std::to_string(filter.servers.size()) +
             " servers, on loopback and for DHCP and neighbour discovery until a tunnel is up");
  return 0;
}

} // namespace vpnd
