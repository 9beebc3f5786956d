/*
 * Turns the client's argument list into an EngineOptions or into one line saying what is wrong.
 * Parser walks the list once: Run takes an option name, and Handle takes as many values after it
 * as that option needs, checking each before it is stored. The first failure ends the walk, and
 * its result still carries the log path where one can be found. The host and port checks stand
 * outside the parser, so other code can apply the same rules.
 */
#include "EngineOptions.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <charconv>
#include <set>

#include "platform/NamedEvent.h"

namespace engine {

namespace {

// Takes plain digits only, so "+5", "-1", " 5" and "" give nullopt, while "0080" gives 80. The
// limit of 10 characters keeps the value at 9999999999 or less, which fits a long long, so the
// range check sees the true number before the cast to int.
std::optional<int> ParseInt(const std::string& text, int min, int max) {
  if (text.empty() || text.size() > 10)
    return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9')
      return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return static_cast<int>(value);
}

// Tells where an option with a variable number of values stops. A bare "--" does not count as an
// option.
bool IsOption(const std::string& arg) {
  return arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
}

const std::set<std::string> kRedirectFlags = {"def1",      "bypass-dhcp", "bypass-dns", "local",
                                              "autolocal", "ipv6",        "!ipv4",      "block-local"};

// Good for one Run: the options and the failure are moved out of the members at the end.
class Parser {
public:
  explicit Parser(const std::vector<std::string>& args) : m_args(args) {}

  ParseResult Run() {
    ParseResult result;
    while (m_pos < m_args.size()) {
      const std::string option = m_args[m_pos++];
      // Options without values count too, so a repeated one is refused rather than letting the
      // later value replace the earlier.
      if (!m_seen.insert(option).second)
        return Fail(option + " is given twice");
      // Handle returns false only by way of Failed, so m_failure is filled by then.
      if (!Handle(option))
        return std::move(m_failure);
    }
    // Checked by name after the walk, so the order of the options on the command line does not
    // matter.
    const char* required[] = {"--log", "--config", "--auth-user-pass", "--remote", "--port", "--service", "--status"};
    for (const char* name : required)
      if (!m_seen.count(name))
        return Fail(std::string("missing option ") + name);
    result.ok = true;
    result.options = std::move(m_options);
    return result;
  }

private:
  ParseResult Fail(const std::string& text) {
    ParseResult r;
    r.error = text;
    // The failure belongs in the log the client reads, even when the line
    // breaks down before --log is reached.
    r.options.logPath = m_options.logPath;
    // Looks through the whole list, also past the point of failure: with "--bogus --log a.txt" the
    // walk stops at "--bogus", yet the result names a.txt. An earlier successful --log skips the
    // search.
    for (size_t i = 0; r.options.logPath.empty() && i + 1 < m_args.size(); ++i)
      if (m_args[i] == "--log")
        r.options.logPath = m_args[i + 1];
    return r;
  }

  // Returns false so that a handler can store the failure and leave in one statement.
  bool Failed(const std::string& text) {
    m_failure = Fail(text);
    return false;
  }

  // Takes the next argument whatever it looks like; a value that begins with "--" is still a value
  // here.
  bool Take(const std::string& option, std::string* value) {
    if (m_pos >= m_args.size())
      return Failed(option + " needs a value");
    *value = m_args[m_pos++];
    return true;
  }

  bool TakePath(const std::string& option, std::string* value) {
    if (!Take(option, value))
      return false;
    if (value->empty())
      return Failed(option + " needs a file name");
    return true;
  }

  bool TakeInt(const std::string& option, int min, int max, int* value) {
    std::string text;
    if (!Take(option, &text))
      return false;
    auto parsed = ParseInt(text, min, max);
    if (!parsed)
      return Failed(option + ": \"" + text + "\" is not a number from " + std::to_string(min) + " to " +
                    std::to_string(max));
    *value = *parsed;
    return true;
  }

  bool TakeHost(const std::string& option, std::string* value) {
    if (!Take(option, value))
      return false;
    if (!IsValidHost(*value))
      return Failed(option + ": \"" + *value + "\" is not a host name or address");
    return true;
  }

  bool TakePort(const std::string& option, int* value) {
    std::string text;
    if (!Take(option, &text))
      return false;
    auto port = ParsePort(text);
    if (!port)
      return Failed(option + ": \"" + text + "\" is not a port from 1 to 65535");
    *value = *port;
    return true;
  }

  bool Handle(const std::string& option) {
    EngineOptions& o = m_options;
    if (option == "--log")
      return TakePath(option, &o.logPath);
    if (option == "--config")
      return TakePath(option, &o.configPath);
    if (option == "--auth-user-pass")
      return TakePath(option, &o.credentialsPath);
    if (option == "--remote")
      return TakeHost(option, &o.remoteHost);
    if (option == "--port")
      return TakePort(option, &o.remotePort);
    // Takes two values, the event's name and its initial state; the state is only compared with
    // "0" and not kept.
    if (option == "--service") {
      std::string initial;
      if (!Take(option, &o.exitEventName) || !Take(option, &initial))
        return false;
      if (!platform::NamedEvent::IsValidName(o.exitEventName))
        return Failed("--service: \"" + o.exitEventName + "\" is not a valid event name");
      if (initial != "0")
        return Failed("--service: the event's state must be 0, not \"" + initial + "\"");
      return true;
    }
    if (option == "--status") {
      if (!TakePath(option, &o.statusPath))
        return false;
      return TakeInt(option, 1, 3600, &o.statusInterval);
    }
    if (option == "--remap-usr1") {
      std::string sig;
      if (!Take(option, &sig))
        return false;
      if (sig != "SIGTERM" && sig != "SIGHUP")
        return Failed("--remap-usr1: \"" + sig + "\" is not SIGTERM or SIGHUP");
      o.remapUsr1 = sig;
      return true;
    }
    if (option == "--keepalive") {
      int ping = 0, restart = 0;
      if (!TakeInt(option, 1, 86400, &ping) || !TakeInt(option, 1, 86400, &restart))
        return false;
      o.keepalive = {ping, restart};
      return true;
    }
    // Takes flags up to the next option or the end of the list. No flags at all is valid and gives
    // an empty vector, which differs from the nullopt of an option that was not given.
    if (option == "--redirect-gateway") {
      std::vector<std::string> flags;
      while (m_pos < m_args.size() && !IsOption(m_args[m_pos])) {
        if (!kRedirectFlags.count(m_args[m_pos]))
          return Failed("--redirect-gateway: unknown flag \"" + m_args[m_pos] + "\"");
        flags.push_back(m_args[m_pos++]);
      }
      o.redirectGateway = flags;
      return true;
    }
    if (option == "--socks-proxy") {
      std::string host;
      int port = 0;
      if (!TakeHost(option, &host) || !TakePort(option, &port))
        return false;
      o.socksProxy = {host, port};
      return true;
    }
    if (option == "--script-security") {
      int level = 0;
      if (!TakeInt(option, 0, 3, &level))
        return false;
      o.scriptSecurity = level;
      return true;
    }
    if (option == "--up") {
      std::string script;
      if (!TakePath(option, &script))
        return false;
      o.upScript = script;
      return true;
    }
    if (option == "--verb") {
      int verb = 0;
      if (!TakeInt(option, 0, 11, &verb))
        return false;
      o.verb = verb;
      return true;
    }
    if (option == "--block-without-vpn") {
      o.blockWithoutVpn = true;
      return true;
    }
    if (option == "--forwarded-traffic-free") {
      o.forwardedTrafficFree = true;
      return true;
    }
    // Windows' own: kept for the engine on Windows, which passes them on;
    // the service on Linux has no use for them.
    if (option == "--route-delay") {
      // Made present before a value is read, so a bare --route-delay is kept as an empty list. Up
      // to two numbers follow; a third would be taken for an option name by Run and refused.
      o.routeDelay.emplace();
      for (int i = 0; i < 2 && m_pos < m_args.size() && !IsOption(m_args[m_pos]); ++i) {
        std::optional<int> seconds = ParseInt(m_args[m_pos++], 0, 86400);
        // m_pos has already moved on, so the refused text is one place back.
        if (!seconds)
          return Failed("--route-delay: \"" + m_args[m_pos - 1] + "\" is not a number of seconds");
        o.routeDelay->push_back(*seconds);
      }
      return true;
    }
    if (option == "--tap-sleep") {
      int seconds = 0;
      if (!TakeInt(option, 0, 255, &seconds))
        return false;
      o.tapSleep = seconds;
      return true;
    }
    if (option == "--register-dns" || option == "--dhcp-release" || option == "--dhcp-renew" ||
        option == "--show-net-up" || option == "--block-outside-dns") {
      o.windowsFlags.push_back(option);
      return true;
    }
    return Failed("unknown option \"" + option + "\"");
  }

  // A reference: the argument list has to outlive the parser, as it does in ParseEngineArgs.
  const std::vector<std::string>& m_args;
  size_t m_pos = 0;
  std::set<std::string> m_seen;
  EngineOptions m_options;
  ParseResult m_failure;
};

} // namespace

ParseResult ParseEngineArgs(const std::vector<std::string>& args) {
  return Parser(args).Run();
}

bool IsValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253)
    return false;
  // Room for an IPv6 address, the larger of the two; only the verdict of inet_pton is used, not
  // the bytes.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1)
    return true;
  size_t start = 0;
  bool allDigits = true;
  // Walks the labels between dots. The "<=" lets a trailing dot give one last empty label: in
  // "example.com." (12 characters) start reaches 12, the length is 0 and the name is accepted. In
  // "a..b" or "." the empty label is not at that place, so the name is refused.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string::npos)
      end = host.size();
    size_t length = end - start;
    // A trailing dot (fully qualified) leaves one empty label at the end.
    if (length == 0)
      return end == host.size() && start == host.size() && start > 0;
    if (length > 63 || host[start] == '-' || host[end - 1] == '-')
      return false;
    for (size_t i = start; i < end; ++i) {
      char c = host[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!letter && !digit && c != '-')
        return false;
      // A letter or a hyphen in one label is enough to make the whole a name.
      if (!digit)
        allDigits = false;
    }
    start = end + 1;
  }
  // Dotted numbers that inet_pton refused ("1.2.3", "999.1.1.1") are not names.
  return !allDigits;
}

std::optional<int> ParsePort(const std::string& text) {
  return ParseInt(text, 1, 65535);
}

} // namespace engine
