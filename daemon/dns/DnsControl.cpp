/*
 * Gives a tunnel's DNS servers and search domains to the machine through systemd-resolved,
 * resolvconf or the resolver file itself, and takes them back later. Apply chooses the backend,
 * writes a record to the state folder and only then changes the machine. Release, a repeated Apply
 * by the same owner and RestoreAfterCrash all end in Undo. With the file backend an inotify watch
 * tells when another program replaces the file, and ResolverFileChanged writes the tunnel's DNS
 * into it again. RestoreAfterCrash has to run before the first Apply, which overwrites the record.
 */
#include "dns/DnsControl.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dns/ResolverHelper.h"
#include "ProgramRun.h"
#include "ServiceShared.h"

namespace vpnd {

namespace {

constexpr std::size_t kMaxFile = 1 << 20;
// The resolver reads this many nameserver lines.
constexpr std::size_t kResolverServers = 3;
// The limit holds for each program run: three resolvectl commands and the revert after a failure
// can keep m_mutex held for about a minute.
constexpr auto kProgramTime = std::chrono::seconds(15);
// The record holds one key and value per line: backend and device, and for the file backend also
// path and existed. The two names below are the resolver file's text before and after the change,
// read back only when the record names the file backend.
constexpr const char* kRecord = "dns-applied";
constexpr const char* kOriginal = "dns-original";
constexpr const char* kWritten = "dns-written";
constexpr std::string_view kResolvconfSuffix = ".sorvanevpn";

std::string Join(const std::vector<std::string>& items, const char* separator = " ") {
  std::string text;
  for (const std::string& item : items)
    text += (text.empty() ? "" : separator) + item;
  return text;
}

// Runs a program with an argument vector, a fixed environment and input on
// its standard input; true when it exited 0. Its first output line comes
// back in *output for the log. Killed after kProgramTime.
bool RunHelper(const std::vector<std::string>& args, const std::string& input, std::string* output) {
  ProgramRun run = RunProgram(args, input, kProgramTime, 4096);
  // The line ends up in log messages, so control bytes become '?' and at most 200 characters are
  // kept. Where char is signed, bytes from 0x80 up compare as negative and become '?' too.
  std::string line = run.output.substr(0, run.output.find('\n'));
  for (char& c : line)
    if (c < 0x20 || c == 0x7f)
      c = '?';
  *output = run.timedOut ? "did not end in time" : line.substr(0, 200);
  return run.Succeeded();
}

std::string FindProgram(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (access(path, X_OK) == 0)
      return path;
  return {};
}

// Follows every link to the final file. An empty result, when the path cannot be resolved, matches
// none of the folder prefixes that Choose tests.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool HasLine(const std::string& text, std::string_view start) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(start, 0) == 0)
      return true;
  return false;
}

std::string Describe(const DnsSettings& dns) {
  std::string text = "servers " + Join(dns.servers);
  if (!dns.domains.empty())
    text += ", search domains " + Join(dns.domains);
  return text;
}

} // namespace

// Compares with the names DnsModeName gives, so a name written into the record parses back to the
// same mode. A new mode has to join this list too, or RestoreAfterCrash would drop its record as
// unusable. Unknown text leaves *mode untouched.
bool ParseDnsMode(std::string_view text, DnsMode* mode) {
  for (DnsMode m : {DnsMode::Auto, DnsMode::Resolved, DnsMode::Resolvconf, DnsMode::File, DnsMode::Off})
    if (text == DnsModeName(m)) {
      *mode = m;
      return true;
    }
  return false;
}

const char* DnsModeName(DnsMode mode) {
  switch (mode) {
  case DnsMode::Auto:
    return "auto";
  case DnsMode::Resolved:
    return "resolved";
  case DnsMode::Resolvconf:
    return "resolvconf";
  case DnsMode::File:
    return "file";
  case DnsMode::Off:
    break;
  }
  return "off";
}

// For device tun0, servers A and B and search domain corp this gives "dns tun0 A B", "domain tun0
// ~. corp" and "default-route tun0 yes". Each item is one argument of its own, so nothing needs
// quoting.
std::vector<std::vector<std::string>> ResolvedApplyCommands(const std::string& resolvectl, const DnsSettings& dns) {
  std::vector<std::string> servers = {resolvectl, "dns", dns.device};
  servers.insert(servers.end(), dns.servers.begin(), dns.servers.end());
  std::vector<std::string> domains = {resolvectl, "domain", dns.device, "~."};
  domains.insert(domains.end(), dns.domains.begin(), dns.domains.end());
  return {servers, domains, {resolvectl, "default-route", dns.device, "yes"}};
}

std::vector<std::string> ResolvedRevertCommand(const std::string& resolvectl, const std::string& device) {
  return {resolvectl, "revert", device};
}

std::vector<std::string> ResolvconfAddCommand(const std::string& resolvconf, const std::string& device) {
  // Device tun0 becomes tun0.sorvanevpn, which keeps our record apart from one filed under the
  // plain device name. The delete command has to build the very same name, or the record would
  // stay behind.
  return {resolvconf, "-a", device + std::string(kResolvconfSuffix)};
}

std::vector<std::string> ResolvconfDeleteCommand(const std::string& resolvconf, const std::string& device) {
  return {resolvconf, "-d", device + std::string(kResolvconfSuffix)};
}

// All servers are listed here; the limit of kResolverServers applies only to the file that
// ComposeResolverFile writes.
std::string ResolvconfRecords(const DnsSettings& dns) {
  std::string text;
  for (const std::string& server : dns.servers)
    text += "nameserver " + server + "\n";
  if (!dns.domains.empty())
    text += "search " + Join(dns.domains) + "\n";
  return text;
}

std::string ComposeResolverFile(std::string_view original, const DnsSettings& dns) {
  std::string text = "# Written by sorvanevpnd for the VPN tunnel " + dns.device +
                     "; the previous file comes back when the tunnel ends.\n";
  // Servers after the third are left out, and Apply says so in its message.
  for (std::size_t i = 0; i < dns.servers.size() && i < kResolverServers; ++i)
    text += "nameserver " + dns.servers[i] + "\n";
  if (!dns.domains.empty())
    text += "search " + Join(dns.domains) + "\n";
  // Walks the original line by line and keeps only its "options" lines; its nameserver and search
  // lines are dropped, so names do not go to the old servers. "options" alone and "options edns0"
  // stay, "optionsx" does not. The size is tested before line[7] is read, and a last line without
  // a newline is taken whole.
  while (!original.empty()) {
    std::size_t end = original.find('\n');
    std::string_view line = original.substr(0, end);
    original.remove_prefix(end == std::string_view::npos ? original.size() : end + 1);
    if (line.rfind("options", 0) == 0 && (line.size() == 7 || line[7] == ' ' || line[7] == '\t'))
      text += std::string(line) + "\n";
  }
  return text;
}

bool ReadSmallFile(const std::string& path, std::string* content, bool* exists, std::string* error) {
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *exists = false;
    // exists is false here for every failure to open, so a caller has to look at the return value
    // first: true with exists false means missing, false means unknown.
    if (errno == ENOENT)
      return true;
    *error = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  *exists = true;
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = std::string("cannot read ") + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0)
      break;
    content->append(buffer, static_cast<std::size_t>(n));
    // Tested after each block is appended: a file of exactly 1 MiB passes, and content never grows
    // more than one 8192-byte block past the limit.
    if (content->size() > kMaxFile) {
      *error = path + " is larger than 1 MiB";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

bool WriteInPlace(const std::string& path, const std::string& content, bool create, std::string* error) {
  // With create, O_EXCL makes the open fail if somebody made the file since the caller found it
  // missing, so their file is not overwritten. Without create, links are followed and the file
  // they lead to is changed.
  int flags = O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_EXCL | O_NOFOLLOW : 0);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) {
    *error = std::string("cannot write ") + path + ": " + std::strerror(errno);
    return false;
  }
  // Every user's resolver reads it, whatever the service's umask.
  if (create && fchmod(fd, 0644) != 0) {
    *error = std::string("cannot make ") + path + " readable: " + std::strerror(errno);
    close(fd);
    // O_EXCL made sure that this call created the file, so removing it takes away nobody else's.
    unlink(path.c_str());
    return false;
  }
  // Emptied first: a reader meanwhile sees no servers rather than a mix.
  bool ok = ftruncate(fd, 0) == 0;
  std::string_view rest = content;
  while (ok && !rest.empty()) {
    // The offset is the number of bytes already written: of 100 bytes with 40 left, the next write
    // starts at 60. A short write thus goes on where it stopped.
    ssize_t n = pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(content.size() - rest.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      ok = false;
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // ResolverWriter::Write looks at errno after the return to recognize a read-only file system, so
  // close must not replace it.
  int saved = errno;
  if (!ok)
    *error = std::string("cannot write ") + path + ": " + std::strerror(errno);
  close(fd);
  errno = saved;
  return ok;
}

bool ResolverWriter::Write(const std::string& path, const std::string& content, bool create,
                           std::string* error) const {
  if (WriteInPlace(path, content, create, error))
    return true;
  // Only a read-only file system leads to the helper; any other failure is reported as it is. The
  // request carries no path, so it can only stand for the helper's one fixed target.
  if (errno != EROFS || helperSocket.empty() || path != kResolverHelperTarget)
    return false;
  ResolverRequest request{create ? ResolverRequest::Kind::Create : ResolverRequest::Kind::Write, content};
  return AskResolverHelper(helperSocket, request, error);
}

bool ResolverWriter::Remove(const std::string& path, std::string* error) const {
  if (unlink(path.c_str()) == 0)
    return true;
  // Kept before the message is built, since the calls that build it may change errno. *error is
  // already filled when the helper is asked, so callers go by the return value and not by an empty
  // error.
  int failure = errno;
  *error = std::string("cannot remove ") + path + ": " + std::strerror(failure);
  if (failure != EROFS || helperSocket.empty() || path != kResolverHelperTarget)
    return false;
  return AskResolverHelper(helperSocket, {ResolverRequest::Kind::Remove, {}}, error);
}

RestoreOutcome RestoreResolverFile(const ResolverFileChange& change, std::string* error,
                                   const ResolverWriter& writer) {
  std::string current;
  bool exists = false;
  if (!ReadSmallFile(change.path, &current, &exists, error))
    return RestoreOutcome::Failed;
  // Missing now but there before means somebody removed it, and that is respected. Missing both
  // times is already the state to restore.
  if (!exists)
    return change.existed ? RestoreOutcome::ChangedByOther : RestoreOutcome::AlreadyBack;
  // A write cut short leaves the start of our text: with "abcdef" written, a file holding "abc"
  // still counts as ours, and so does an empty one, because WriteInPlace empties the file first. A
  // file longer than our text does not match.
  bool ours = current == change.written || change.written.compare(0, current.size(), current) == 0;
  if (!ours)
    return change.existed && current == change.original ? RestoreOutcome::AlreadyBack : RestoreOutcome::ChangedByOther;
  // The service made this file, so undoing means removing it; writing back the empty original
  // would leave an empty file.
  if (!change.existed)
    return writer.Remove(change.path, error) ? RestoreOutcome::Restored : RestoreOutcome::Failed;
  return writer.Write(change.path, change.original, false, error) ? RestoreOutcome::Restored
                                                                    : RestoreOutcome::Failed;
}

std::string OpenVpnUpCommand() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0)
    return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  // A path with a space, a quote or another character outside this list gives an empty command.
  // That also covers an executable deleted while it runs, whose link reads "/path (deleted)".
  for (char c : path)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
          c == '_' || c == '-' || c == '+'))
      return {};
  return path + " " + std::string(kOpenVpnUpFlag);
}

DnsControl::DnsControl(DnsConfig config, std::string stateFolder)
    : m_config(std::move(config)), m_stateFolder(std::move(stateFolder)) {
  if (m_config.mode != DnsMode::Off)
    m_upCommand = OpenVpnUpCommand();
}

std::string DnsControl::Program(const std::string& configured, const char* name) const {
  // A configured program that cannot be executed gives an empty result; the usual folders are
  // searched only when nothing is configured.
  if (!configured.empty())
    return access(configured.c_str(), X_OK) == 0 ? configured : std::string();
  std::string n = name;
  if (n == "resolvectl")
    return FindProgram({"/usr/bin/resolvectl", "/bin/resolvectl"});
  return FindProgram({"/usr/sbin/resolvconf", "/sbin/resolvconf", "/usr/bin/resolvconf"});
}

DnsMode DnsControl::Choose() const {
  if (m_config.mode != DnsMode::Auto)
    return m_config.mode;
  // A service in a network namespace of its own (ip netns exec) sees that
  // namespace's resolver file: the machine's resolver must not get its
  // devices. So resolved and resolvconf are taken only when the resolver
  // file is theirs.
  std::string content, error;
  bool exists = false;
  // The result is ignored on purpose: if the file cannot be opened, content stays empty, and the
  // choice rests on where the path leads or falls to File.
  ReadSmallFile(m_config.resolvConf, &content, &exists, &error);
  std::string real = RealPath(m_config.resolvConf);
  struct stat st;
  // The socket, the program and the resolver file must all point to resolved. The file does so by
  // leading into resolved's folder, or, when it is a plain copy, by naming the local stub as its
  // server.
  if (stat(m_config.resolvedSocket.c_str(), &st) == 0 && !Program(m_config.resolvectl, "resolvectl").empty() &&
      (real.rfind("/run/systemd/resolve/", 0) == 0 || HasLine(content, "nameserver 127.0.0.53")))
    return DnsMode::Resolved;
  if (!Program(m_config.resolvconf, "resolvconf").empty() &&
      (real.rfind("/run/resolvconf/", 0) == 0 || content.find("resolvconf") != std::string::npos))
    return DnsMode::Resolvconf;
  return DnsMode::File;
}

bool DnsControl::Record(const std::string& text, std::string* error) {
  return WritePrivateFile(StatePath(kRecord), text, error);
}

// Files that are not there are no problem for unlink, so this serves the backends that keep no
// copies as well.
void DnsControl::ForgetRecord() {
  // The record goes first: without it the copies mean nothing.
  for (const char* name : {kRecord, kOriginal, kWritten})
    unlink(StatePath(name).c_str());
}

std::vector<std::string> DnsControl::Apply(const std::string& owner, const DnsSettings& dns, bool* failed) {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> lines;
  // Marks the failure for the caller and returns all lines so far, including those of an undo done
  // first. The returns that do not use it, such as DNS off or another tunnel owning it, leave
  // *failed alone, because they are not failures.
  auto fail = [&lines, failed](std::string text) {
    if (failed)
      *failed = true;
    lines.push_back(std::move(text));
    return lines;
  };
  if (m_config.mode == DnsMode::Off)
    return lines;
  if (!m_owner.empty() && m_owner != owner)
    return {"DNS stays with another tunnel of this machine (one tunnel's DNS at a time): this tunnel's DNS "
            "servers are not used"};
  if (m_owner == owner) {
    // Undone first so that the file backend reads the real original below; otherwise it would save
    // its own earlier text as the original, and the true one would be lost. Undo also clears
    // m_owner.
    std::vector<std::string> undone = Undo(m_backend, m_device, "applied again");
    lines.insert(lines.end(), undone.begin(), undone.end());
  }
  // The name goes into command arguments and into a line of the record; RestoreAfterCrash makes
  // the same check when it reads it back.
  if (!IsSafeDeviceName(dns.device))
    return lines;
  if (dns.servers.empty()) {
    lines.push_back("the VPN server gave no DNS servers: the machine's DNS stays as it is");
    return lines;
  }
  // Decided anew at each Apply. The result is kept in the record and in m_backend, so the undo
  // uses the same backend even if Choose would answer differently by then.
  DnsMode backend = Choose();
  std::string error, output;
  std::string record = std::string("backend ") + DnsModeName(backend) + "\ndevice " + dns.device + "\n";
  if (backend == DnsMode::File) {
    ResolverFileChange change;
    change.path = m_config.resolvConf;
    if (!ReadSmallFile(change.path, &change.original, &change.existed, &error)) {
      return fail("DNS not applied: " + error);
    }
    change.written = ComposeResolverFile(change.original, dns);
    record += "path " + change.path + "\nexisted " + (change.existed ? "1" : "0") + "\n";
    // The original is safe in the state folder before the file changes.
    if (!WritePrivateFile(StatePath(kOriginal), change.original, &error) ||
        !WritePrivateFile(StatePath(kWritten), change.written, &error) || !Record(record, &error)) {
      // The record is written last, after both copies, so a crash in between leaves copies without
      // a record, which RestoreAfterCrash ignores.
      ForgetRecord();
      return fail("DNS not applied: cannot keep the resolver file's copy in the state folder: " + error);
    }
    if (!ResolverWriter{m_config.resolverHelper}.Write(change.path, change.written, !change.existed, &error)) {
      ForgetRecord();
      return fail("DNS not applied: " + error);
    }
    // m_change is what Undo and ResolverFileChanged compare the file with; m_settings is kept to
    // compose the file again from a new original.
    m_change = change;
    m_settings = dns;
    StartWatch(change.path);
    lines.push_back("DNS of the tunnel applied in the resolver file " + change.path + ": " + Describe(dns) +
                    (dns.servers.size() > kResolverServers ? " (the resolver reads the first three servers)" : ""));
  } else {
    std::string program = Program(backend == DnsMode::Resolved ? m_config.resolvectl : m_config.resolvconf,
                                  backend == DnsMode::Resolved ? "resolvectl" : "resolvconf");
    if (program.empty()) {
      return fail(std::string("DNS not applied: ") + (backend == DnsMode::Resolved ? "resolvectl" : "resolvconf") +
                      " is not installed");
    }
    // Recorded before the first command runs: a crash halfway through them still leaves the next
    // start enough to revert the device.
    if (!Record(record, &error)) {
      return fail("DNS not applied: cannot record it in the state folder: " + error);
    }
    bool ok = true;
    std::string failure;
    if (backend == DnsMode::Resolved) {
      // After the first failure the remaining commands are skipped, and the failure text is kept
      // apart because the revert below overwrites output.
      for (const auto& command : ResolvedApplyCommands(program, dns))
        if (ok && !RunHelper(command, "", &output)) {
          ok = false;
          failure = Join(command) + ": " + output;
        }
      // Clears what the earlier commands had already set, for example the servers when setting the
      // domains failed.
      if (!ok)
        RunHelper(ResolvedRevertCommand(program, dns.device), "", &output);
    } else {
      auto command = ResolvconfAddCommand(program, dns.device);
      if (!RunHelper(command, ResolvconfRecords(dns), &output)) {
        ok = false;
        failure = Join(command) + ": " + output;
      }
    }
    if (!ok) {
      ForgetRecord();
      return fail("DNS not applied: " + failure);
    }
    lines.push_back(std::string("DNS of the tunnel applied through ") +
                    (backend == DnsMode::Resolved ? "systemd-resolved" : "resolvconf") + " on " + dns.device + ": " +
                    Describe(dns) + (backend == DnsMode::Resolved ? "; every name goes to the tunnel" : ""));
  }
  // Set only once the DNS is in place, so a failed Apply leaves the ownership free for another
  // tunnel.
  m_owner = owner;
  m_backend = backend;
  m_device = dns.device;
  return lines;
}

DnsControl::~DnsControl() {
  // Only the watch is closed here. DNS still applied stays in place with its record, and
  // RestoreAfterCrash undoes it at the next start.
  StopWatch();
}

void DnsControl::StartWatch(const std::string& path) {
  StopWatch();
  // "/etc/resolv.conf" gives the folder "/etc"; a file directly under the root gives "/", where
  // the plain substring would be empty.
  std::size_t slash = path.rfind('/');
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  // The folder tells of a file renamed over it or removed; the file itself
  // of writes into it, also where it is bind-mounted from elsewhere.
  m_watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_watchFd >= 0 &&
      inotify_add_watch(m_watchFd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) <
          0) {
    close(m_watchFd);
    m_watchFd = -1;
    return;
  }
  // The result is not needed: without this second watch, the folder's watch still reports changes
  // by name.
  if (m_watchFd >= 0)
    inotify_add_watch(m_watchFd, path.c_str(), IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
}

void DnsControl::StopWatch() {
  if (m_watchFd >= 0)
    close(m_watchFd);
  m_watchFd = -1;
}

int DnsControl::ResolverFileWatch(const std::string& owner) const {
  std::lock_guard lock(m_mutex);
  // The descriptor stays DnsControl's: callers poll it but do not close it. ResolverFileChanged
  // may replace it with a new one, so it has to be asked for again after each call. -1 means there
  // is nothing to watch.
  return !m_owner.empty() && m_owner == owner && m_backend == DnsMode::File ? m_watchFd : -1;
}

std::vector<std::string> DnsControl::ResolverFileChanged(const std::string& owner, bool* failed) {
  std::lock_guard lock(m_mutex);
  // Only events about the resolver file count; the folder has other files.
  bool ours = false;
  const std::string name = m_change.path.substr(m_change.path.rfind('/') + 1);
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  // The descriptor is non-blocking, so this reads until no event is left. Many events then lead to
  // one comparison of the file's content below.
  while (m_watchFd >= 0 && (n = read(m_watchFd, buffer, sizeof buffer)) > 0)
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      // An event from the watch on the file itself carries no name, so its len is 0; an event from
      // the folder names the file concerned.
      if (event->len == 0 || name == event->name)
        ours = true;
      // Events vary in size: the fixed header is followed by len bytes of name, padding included.
      at += sizeof(inotify_event) + event->len;
    }
  if (!ours || m_owner.empty() || m_owner != owner || m_backend != DnsMode::File)
    return {};
  std::string current, error;
  bool exists = false;
  if (!ReadSmallFile(m_change.path, &current, &exists, &error))
    return {};
  // Our own write, or the start of it.
  if (exists && (current == m_change.written || m_change.written.compare(0, current.size(), current) == 0))
    return {};
  // Works on a copy, so a failure below leaves m_change and the watch as they were, and a later
  // event tries again.
  ResolverFileChange change = m_change;
  // What the other program left becomes the new original: its "options" lines are carried over,
  // and Undo brings its file back. If it removed the file, ours is created again and Undo removes
  // it.
  change.existed = exists;
  change.original = exists ? current : std::string();
  change.written = ComposeResolverFile(change.original, m_settings);
  std::string record = std::string("backend ") + DnsModeName(DnsMode::File) + "\ndevice " + m_device + "\npath " +
                       change.path + "\nexisted " + (change.existed ? "1" : "0") + "\n";
  if (!WritePrivateFile(StatePath(kOriginal), change.original, &error) ||
      !WritePrivateFile(StatePath(kWritten), change.written, &error) || !Record(record, &error) ||
      !ResolverWriter{m_config.resolverHelper}.Write(change.path, change.written, !change.existed, &error)) {
    *failed = true;
    return {"the resolver file " + change.path +
            " was replaced by another program while the tunnel was up, and the tunnel's DNS could not be put back: " +
            error};
  }
  m_change = change;
  // A file renamed over the old one is another file to watch.
  StartWatch(change.path);
  return {"the resolver file " + change.path +
          " was replaced by another program while the tunnel was up: the tunnel's DNS is back in it, and the new "
          "file is what the disconnect restores"};
}

std::vector<std::string> DnsControl::Release(const std::string& owner) {
  std::lock_guard lock(m_mutex);
  // A tunnel that Apply turned away may call this too: it does not own the DNS, so the owner's
  // stays.
  if (m_owner.empty() || m_owner != owner)
    return {};
  return Undo(m_backend, m_device, "the tunnel's DNS ended");
}

// Called with m_mutex held. The file backend works from m_change, which RestoreAfterCrash fills
// from the state folder first; the other two need only the device name.
std::vector<std::string> DnsControl::Undo(DnsMode backend, const std::string& device, const std::string& why) {
  std::vector<std::string> lines;
  std::string error, output;
  if (backend == DnsMode::File) {
    switch (RestoreResolverFile(m_change, &error, ResolverWriter{m_config.resolverHelper})) {
    case RestoreOutcome::Restored:
      lines.push_back(why + ": the resolver file " + m_change.path + " is back as it was");
      break;
    case RestoreOutcome::AlreadyBack:
      lines.push_back(why + ": the resolver file " + m_change.path + " was already as before");
      break;
    case RestoreOutcome::ChangedByOther:
      lines.push_back(why + ": the resolver file " + m_change.path +
                      " was changed by someone else while the tunnel was up; what they wrote is newer than our "
                      "copy, so it stays");
      break;
    case RestoreOutcome::Failed:
      // The record stays: the next start tries again.
      lines.push_back(why + ": cannot restore the resolver file: " + error);
      // The owner is cleared even so, and the record and both copies stay in the state folder for
      // RestoreAfterCrash.
      StopWatch();
      m_owner.clear();
      return lines;
    }
  } else if (backend == DnsMode::Resolved || backend == DnsMode::Resolvconf) {
    bool resolved = backend == DnsMode::Resolved;
    std::string program =
        Program(resolved ? m_config.resolvectl : m_config.resolvconf, resolved ? "resolvectl" : "resolvconf");
    auto command = resolved ? ResolvedRevertCommand(program, device) : ResolvconfDeleteCommand(program, device);
    // A device that is gone took resolved's settings with it.
    if (!program.empty() && RunHelper(command, "", &output))
      lines.push_back(why + ": " + (resolved ? "systemd-resolved" : "resolvconf") + " no longer has DNS of " + device);
    else
      lines.push_back(why + ": " + Join(command) + ": " + (output.empty() ? "failed" : output));
  }
  // For resolved and resolvconf the record goes even when the command failed, so the next start
  // does not repeat it.
  ForgetRecord();
  StopWatch();
  m_owner.clear();
  m_change = {};
  return lines;
}

std::vector<std::string> DnsControl::RestoreAfterCrash() {
  std::lock_guard lock(m_mutex);
  std::string text, error;
  bool exists = false;
  if (!ReadSmallFile(StatePath(kRecord), &text, &exists, &error) || !exists)
    return {};
  std::istringstream lines(text);
  std::string line, backend, device, path, existed;
  while (std::getline(lines, line)) {
    // Split at the first space only, so a path that itself contains spaces stays whole. Unknown
    // keys are skipped.
    std::size_t space = line.find(' ');
    std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "backend")
      backend = value;
    else if (key == "device")
      device = value;
    else if (key == "path")
      path = value;
    else if (key == "existed")
      existed = value;
  }
  DnsMode mode = DnsMode::Off;
  std::string why = "DNS left by a previous run";
  // Apply records only the backend actually used, so auto or off in a record means that it did not
  // come from Apply.
  if (!ParseDnsMode(backend, &mode) || !IsSafeDeviceName(device) || mode == DnsMode::Auto || mode == DnsMode::Off) {
    ForgetRecord();
    return {why + ": the record in the state folder is unusable; removed it"};
  }
  if (mode == DnsMode::File) {
    m_change = {};
    m_change.path = path;
    // Only an exact "0" lets Undo remove the file. If the line is missing, the file counts as
    // having existed and its original is written back instead.
    m_change.existed = existed != "0";
    bool have = false, haveWritten = false;
    // Both copies are needed: the written text shows whether the file is still ours, the original
    // is what goes back. ReadSmallFile succeeds for a missing file, hence the extra tests of
    // haveWritten and have.
    if (path.empty() || path[0] != '/' ||
        !ReadSmallFile(StatePath(kWritten), &m_change.written, &haveWritten, &error) || !haveWritten ||
        !ReadSmallFile(StatePath(kOriginal), &m_change.original, &have, &error) || !have) {
      ForgetRecord();
      return {why + ": the copy of the resolver file in the state folder is missing; removed the record"};
    }
  }
  return Undo(mode, device, why);
}

} // namespace vpnd
