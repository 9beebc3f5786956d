/*
 * Collects the user's proxy settings on a POSIX desktop from two sources, environment variables
 * and GNOME's gsettings, into one SystemProxyConfig. Both sources come in as callables, so the
 * parsing runs the same on live or supplied data. Variables fill the machine list and GNOME fills
 * the user list, while both share one credentials map keyed by host:port. The environment is read
 * first, and because the first credentials stored for a host:port stay, it takes precedence there.
 */
#include "platform/SystemProxy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// gsettings reads dconf's database directly; it only stalls when something
// is badly wrong, and then the proxy counts as not configured.
constexpr int kGsettingsTimeoutMs = 3000;
constexpr const char* kGnomeProxy = "org.gnome.system.proxy";

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // Text of blanks alone must return here: substr with a start of npos would throw
  // std::out_of_range.
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Gives the digit's value, 0 to 15, or -1 for a character that isn't hexadecimal, so callers test
// for >= 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// User names and passwords in proxy URLs are percent-encoded.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign, so one cut short at the end, as in
    // "ab%4", is copied literally.
    int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (text[i] == '%' && high >= 0 && low >= 0) {
      // "%40" gives 4 * 16 + 0 = 64, which is '@'; skipping two more characters keeps the digits
      // out of the output.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "host:port" of an address that may carry a scheme and a path.
std::string HostAndPort(std::string address) {
  size_t scheme = address.find("://");
  if (scheme != std::string::npos)
    address.erase(0, scheme + 3);
  return address.substr(0, address.find_first_of("/?#"));
}

// Appends "type=host:port" to the semicolon-separated entries, where order is the order of the
// calls.
void AddEntry(SystemProxyList& list, const std::string& type, const std::string& hostPort) {
  if (hostPort.empty())
    return;
  std::string entry = type + "=" + hostPort;
  // Keep the list short when the same proxy serves several schemes.
  std::string padded = ";" + list.entries + ";";
  // The semicolons on both sides make this match whole entries: "http=proxy:80" isn't found inside
  // ";http=proxy:8080;".
  if (padded.find(";" + entry + ";") != std::string::npos)
    return;
  if (!list.entries.empty())
    list.entries += ";";
  list.entries += entry;
}

void AddCredentials(SystemProxyConfig& config, const std::string& hostPort, const std::string& user,
                    const std::string& password) {
  // An entry that exists is never overwritten, so the first source to name a user for this
  // host:port wins.
  if (hostPort.empty() || user.empty() || config.credentials.count(hostPort))
    return;
  // Without a password the colon is left out too, so the value is the bare user name.
  config.credentials[hostPort] = password.empty() ? user : user + ":" + password;
}

// Tries the lower-case name, then the upper-case one, and returns the trimmed value. A variable
// that is set but blank counts as unset, so the search moves on to the other spelling.
std::optional<std::string> Variable(const SystemProxySources& sources, const std::string& lower) {
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const std::string& name : {lower, upper}) {
    std::optional<std::string> value = sources.environment(name);
    if (value && !Trim(*value).empty())
      return Trim(*value);
  }
  return std::nullopt;
}

// One proxy variable: "[scheme://][user[:password]@]host[:port][/...]". The
// scheme names the protocol spoken to the proxy; without one it is HTTP.
void ReadProxyVariable(const std::string& value, SystemProxyConfig& config) {
  std::string type = "http";
  std::string rest = value;
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    type = Lower(rest.substr(0, scheme));
    rest.erase(0, scheme + 3);
  }
  // Cutting the path first keeps an '@' in it from being taken for the end of the user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string user, password;
  // The last '@' separates the host, so "u:p@ss@proxy:80" gives the user info "u:p@ss" and the
  // host "proxy:80".
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string userInfo = rest.substr(0, at);
    rest.erase(0, at + 1);
    // Splitting comes before decoding, so an encoded colon (%3A) in the user name doesn't end it.
    // Later plain colons belong to the password.
    size_t colon = userInfo.find(':');
    user = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string::npos)
      password = PercentDecode(userInfo.substr(colon + 1));
  }
  if (type.empty() || rest.empty())
    return;
  AddEntry(config.machine, type, rest);
  AddCredentials(config, rest, user, password);
}

// Turns "'a', 'b'" lists and 'quoted' strings of GVariant text into plain
// values: "'it\\'s'" -> "it's", "['a', 'b']" -> {"a", "b"}.
std::vector<std::string> GVariantStrings(const std::string& text) {
  std::vector<std::string> values;
  // Everything outside quotes is skipped, so brackets, commas and type prefixes need no parsing,
  // and "@as []" yields an empty list.
  for (size_t i = 0; i < text.size(); ++i) {
    char quote = text[i];
    if (quote != '\'' && quote != '"')
      continue;
    std::string value;
    // The loop stops on the closing quote, and the outer ++i steps past it; otherwise it would
    // open a new string.
    for (++i; i < text.size() && text[i] != quote; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        ++i;
        value += text[i] == 'n' ? '\n' : text[i] == 't' ? '\t' : text[i];
      } else {
        value += text[i];
      }
    }
    values.push_back(value);
  }
  return values;
}

std::string GVariantString(const std::string& text) {
  std::vector<std::string> values = GVariantStrings(text);
  return values.empty() ? std::string() : values.front();
}

// "list-recursively" prints "schema key value" lines.
std::map<std::string, std::string> ParseGsettingsListing(const std::string& listing) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos)
      end = listing.size();
    std::string line = listing.substr(start, end - start);
    // For a last line without a newline this goes one past the size, which ends the loop.
    start = end + 1;
    size_t schemaEnd = line.find(' ');
    size_t keyEnd = schemaEnd == std::string::npos ? std::string::npos : line.find(' ', schemaEnd + 1);
    if (keyEnd == std::string::npos)
      continue;
    // The map key is "schema key" with its space. Only the first two spaces split the line, so a
    // value such as "['a', 'b']" stays whole and keeps its quotes.
    values[line.substr(0, keyEnd)] = Trim(line.substr(keyEnd + 1));
  }
  return values;
}

void ReadGnomeSettings(const SystemProxySources& sources, SystemProxyConfig& config) {
  if (!sources.gsettings)
    return;
  // The mode is asked for on its own, so the full listing is fetched only for "manual".
  std::optional<std::string> mode = sources.gsettings({"get", kGnomeProxy, "mode"});
  if (!mode)
    return;
  std::string modeName = GVariantString(*mode);
  if (modeName == "auto") {
    config.userAutoDetect = true;
    return;
  }
  if (modeName != "manual")
    return;
  std::optional<std::string> listing = sources.gsettings({"list-recursively", kGnomeProxy});
  if (!listing)
    return;
  std::map<std::string, std::string> values = ParseGsettingsListing(*listing);
  // Takes the schema as a suffix of kGnomeProxy, "" being the root schema itself, and returns raw
  // GVariant text, or an empty string for a missing key.
  auto value = [&](const std::string& schema, const std::string& key) {
    auto found = values.find(std::string(kGnomeProxy) + schema + " " + key);
    return found == values.end() ? std::string() : found->second;
  };
  // GNOME's SOCKS host is spoken to as SOCKS5, as GLib's own resolver does.
  const struct {
    const char* schema;
    const char* type;
  } kinds[] = {{".http", "http"}, {".https", "https"}, {".socks", "socks5"}};
  for (const auto& kind : kinds) {
    std::string host = HostAndPort(Trim(GVariantString(value(kind.schema, "host"))));
    // A missing port reads as empty text, which strtol turns into 0, and the range check below
    // then drops the proxy.
    long port = std::strtol(value(kind.schema, "port").c_str(), nullptr, 10);
    if (host.empty() || port <= 0 || port > 65535)
      continue;
    std::string hostPort = host + ":" + std::to_string(port);
    AddEntry(config.user, kind.type, hostPort);
    if (std::string(kind.schema) == ".http" && value(kind.schema, "use-authentication") == "true")
      AddCredentials(config, hostPort, GVariantString(value(kind.schema, "authentication-user")),
                     GVariantString(value(kind.schema, "authentication-password")));
  }
  // The ignore list is only stored beside at least one usable proxy.
  if (config.user.entries.empty())
    return;
  std::string noProxy;
  for (std::string host : GVariantStrings(value("", "ignore-hosts"))) {
    // libcurl matches a domain and everything below it without a wildcard.
    if (host.rfind("*.", 0) == 0)
      host.erase(0, 2);
    // An entry of just "*." is empty by now and would leave a stray comma. "['localhost',
    // '*.lan']" becomes "localhost,lan".
    if (host.empty())
      continue;
    noProxy += (noProxy.empty() ? "" : ",") + host;
  }
  config.user.noProxy = noProxy;
}

// Runs gsettings with the given arguments and returns its standard output, or nothing unless the
// output was read to its end and the exit status was 0.
std::optional<std::string> RunGsettings(const std::vector<std::string>& args) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its standard output
  // doesn't carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argvText = {"gsettings"};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argvText, which must not change or go away before the spawn.
  for (std::string& arg : argvText)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "gsettings", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed, or read would never report end of file.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool complete = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGsettingsTimeoutMs);
  for (;;) {
    // Recomputed each turn, so the limit covers the whole read and slow, piecemeal output can't
    // extend it.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0)
      break;
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // Only end of file marks the text complete; a read error or the timeout leaves it false.
      complete = n == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  // Killing first keeps the waitpid below from blocking on a stalled child, which still has to be
  // reaped.
  if (!complete)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

} // namespace

SystemProxySources LiveSystemProxySources() {
  SystemProxySources sources;
  sources.environment = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  sources.gsettings = RunGsettings;
  return sources;
}

// An empty environment or gsettings callable just skips that source.
SystemProxyConfig ReadSystemProxyConfig(const SystemProxySources& sources) {
  SystemProxyConfig config;
  if (sources.environment) {
    // Our own requests are HTTPS, so the proxy for those comes first.
    for (const char* name : {"https_proxy", "http_proxy", "all_proxy"}) {
      if (std::optional<std::string> value = Variable(sources, name))
        ReadProxyVariable(*value, config);
    }
    // no_proxy is looked up only when a variable supplied a proxy.
    if (!config.machine.entries.empty()) {
      std::string noProxy = Variable(sources, "no_proxy").value_or(std::string());
      // Blanks after commas are dropped: "a, b" becomes "a,b".
      noProxy.erase(std::remove_if(noProxy.begin(), noProxy.end(), [](unsigned char c) { return std::isspace(c); }),
                    noProxy.end());
      config.machine.noProxy = noProxy;
    }
  }
  ReadGnomeSettings(sources, config);
  return config;
}

} // namespace platform
