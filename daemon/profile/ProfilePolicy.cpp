/*
 * Turns a profile into either a rewritten text or a list of refusals. CheckProfile walks the input
 * line by line: lines inside an allowed inline block are copied, the others are split by Tokenize,
 * looked up by name in Dropped and then in Directives, and judged by the ArgCheck stored there. A
 * refused line does not stop the walk, so the caller hears of several at once, but a single
 * refusal withholds the whole text. The tables are constant, so nothing carries over from one call
 * to the next.
 */
#include "profile/ProfilePolicy.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace vpnd {

namespace {

using Args = std::vector<std::string>;
// Empty when the arguments are fine, else why not.
using ArgCheck = std::function<std::string(const Args&)>;

// openvpn reads configuration lines of at most 256 bytes.
constexpr std::size_t kMaxLine = 255;
// Keeps the reply short for a profile full of bad lines. Refusals past the twentieth are not
// recorded, but the profile is refused all the same.
constexpr std::size_t kMaxRefusals = 20;

// Both bounds are inclusive. The text is worded to follow the quoted directive name that
// CheckProfile puts before it.
std::string Count(const Args& a, std::size_t min, std::size_t max) {
  if (a.size() < min || a.size() > max)
    return min == max ? "takes " + std::to_string(min) + " argument(s)"
                      : "takes " + std::to_string(min) + " to " + std::to_string(max) + " arguments";
  return {};
}

// Checks the number of arguments only, not what they say. The bounds are captured by value because
// the lambda outlives this call.
ArgCheck N(std::size_t min, std::size_t max) {
  return [=](const Args& a) { return Count(a, min, max); };
}

// With min 0 the argument may be missing: a bare "comp-lzo" passes, "comp-lzo yes" passes,
// "comp-lzo maybe" is refused.
ArgCheck OneOf(std::set<std::string> values, std::size_t min = 1) {
  return [=](const Args& a) {
    std::string error = Count(a, min, 1);
    if (!error.empty())
      return error;
    if (!a.empty() && !values.count(a[0]))
      return "does not take \"" + a[0] + "\"";
    return std::string();
  };
}

// Digits only, so no sign and no empty word. The cap of ten digits keeps std::stol in MaxNumber
// within range where long has 64 bits.
bool IsNumber(const std::string& s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

ArgCheck Numbers(std::size_t min, std::size_t max) {
  return [=](const Args& a) {
    std::string error = Count(a, min, max);
    if (!error.empty())
      return error;
    for (const std::string& v : a)
      if (!IsNumber(v))
        return "takes numbers, not \"" + v + "\"";
    return std::string();
  };
}

// Above verb 6 openvpn dumps packet contents, the password's among them.
ArgCheck MaxNumber(long max) {
  // The order matters: std::stol throws on text that is no number, so it runs only once there is
  // one argument made of digits.
  return [=](const Args& a) {
    if (a.size() != 1 || !IsNumber(a[0]) || std::stol(a[0]) > max)
      return "takes a number from 0 to " + std::to_string(max);
    return std::string();
  };
}

// The device is always a new one openvpn creates under the name the service
// gives it: a fixed name could attach to a device someone else made.
std::string CheckDev(const Args& a) {
  // The match is exact, so "dev tun0" is refused as well.
  if (a.size() != 1 || (a[0] != "tun" && a[0] != "tap"))
    return "must be tun or tap";
  return {};
}

// The password comes from the engine; a file name here would make openvpn
// read any file on the machine.
std::string NoFile(const Args& a) {
  return a.empty() ? std::string() : "is allowed only without a file (the engine supplies the credentials)";
}

// The allow-list: a name that is neither here nor in Dropped is refused. CheckProfile reads
// args[0] of "proto", "dev" and "dev-type" without looking at the count, so their checks must go
// on demanding an argument.
const std::map<std::string, ArgCheck, std::less<>>& Directives() {
  static const std::map<std::string, ArgCheck, std::less<>> table = {
      {"client", N(0, 0)},
      {"tls-client", N(0, 0)},
      {"pull", N(0, 0)},
      {"dev", CheckDev},
      {"dev-type", OneOf({"tun", "tap"})},
      {"proto", OneOf({"udp", "tcp", "udp4", "udp6", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"})},
      {"remote", N(1, 3)},
      {"remote-random", N(0, 0)},
      {"remote-random-hostname", N(0, 0)},
      {"port", Numbers(1, 1)},
      {"rport", Numbers(1, 1)},
      {"nobind", N(0, 0)},
      {"float", N(0, 0)},
      {"resolv-retry", N(1, 1)},
      {"connect-retry", Numbers(1, 2)},
      {"connect-retry-max", Numbers(1, 1)},
      {"connect-timeout", Numbers(1, 1)},
      {"server-poll-timeout", Numbers(1, 1)},
      {"hand-window", Numbers(1, 1)},
      {"persist-key", N(0, 0)},
      {"persist-tun", N(0, 0)},
      {"persist-remote-ip", N(0, 0)},
      {"remote-cert-tls", OneOf({"server"})},
      {"remote-cert-ku", N(1, 4)},
      {"remote-cert-eku", N(1, 1)},
      {"ns-cert-type", OneOf({"server"})},
      {"verify-x509-name", N(1, 2)},
      {"key-direction", OneOf({"0", "1"})},
      {"cipher", N(1, 1)},
      {"data-ciphers", N(1, 1)},
      {"data-ciphers-fallback", N(1, 1)},
      {"ncp-ciphers", N(1, 1)},
      {"auth", N(1, 1)},
      {"tls-version-min", N(1, 2)},
      {"tls-version-max", N(1, 1)},
      {"tls-cipher", N(1, 1)},
      {"tls-ciphersuites", N(1, 1)},
      {"tls-groups", N(1, 1)},
      {"tls-timeout", Numbers(1, 1)},
      {"reneg-sec", Numbers(1, 2)},
      {"reneg-bytes", Numbers(1, 1)},
      {"reneg-pkts", Numbers(1, 1)},
      {"tran-window", Numbers(1, 1)},
      {"replay-window", Numbers(1, 2)},
      {"mute-replay-warnings", N(0, 0)},
      {"comp-lzo", OneOf({"yes", "no", "adaptive"}, 0)},
      {"compress", OneOf({"lzo", "lz4", "lz4-v2", "stub", "stub-v2"}, 0)},
      {"allow-compression", OneOf({"no", "asym"})},
      {"auth-user-pass", NoFile},
      {"auth-nocache", N(0, 0)},
      {"auth-retry", OneOf({"none", "nointeract"})},
      {"ping", Numbers(1, 1)},
      {"ping-restart", Numbers(1, 1)},
      {"ping-exit", Numbers(1, 1)},
      {"keepalive", Numbers(2, 2)},
      {"inactive", Numbers(1, 2)},
      {"explicit-exit-notify", Numbers(0, 1)},
      {"tun-mtu", Numbers(1, 1)},
      {"mssfix", N(0, 2)},
      {"fragment", N(1, 2)},
      {"sndbuf", Numbers(1, 1)},
      {"rcvbuf", Numbers(1, 1)},
      {"fast-io", N(0, 0)},
      {"mute", Numbers(1, 1)},
      {"verb", MaxNumber(6)},
      {"redirect-gateway", N(0, 8)},
      {"route", N(1, 4)},
      {"route-ipv6", N(1, 3)},
      {"route-nopull", N(0, 0)},
      {"route-metric", Numbers(1, 1)},
      {"dhcp-option", N(1, 2)},
      {"pull-filter", N(2, 2)},
      {"push-peer-info", N(0, 0)},
      {"tun-ipv6", N(0, 0)},
      {"ifconfig-nowarn", N(0, 0)},
      {"http-proxy", N(2, 2)},
      {"socks-proxy", N(2, 2)},
      {"route-delay", Numbers(0, 2)},
      {"ping-timer-rem", N(0, 0)},
      {"tls-exit", N(0, 0)},
      {"machine-readable-output", N(0, 0)},
  };
  return table;
}

// Lines providers' profiles carry that mean nothing for a tunnel of the
// service: left out, with why.
const std::map<std::string, std::string, std::less<>>& Dropped() {
  // CheckProfile looks here before Directives, and the arguments of these lines are not checked.
  // Each becomes a note instead of a refusal, so the profile can still be accepted.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"user", "the VPN service decides what openvpn runs as"},
      {"group", "the VPN service decides what openvpn runs as"},
      {"block-outside-dns", "it is for Windows; here the kill switch and the DNS the service sets keep DNS in the "
                            "tunnel"},
  };
  return table;
}

// None of these names is in Directives, so they work only as inline blocks: "ca" followed by a
// file name is refused as an unknown directive.
const std::set<std::string, std::less<>> kInlineBlocks = {
    "ca", "cert", "key", "extra-certs", "tls-auth", "tls-crypt", "tls-crypt-v2", "crl-verify", "peer-fingerprint"};

// Whitespace-separated words, each bare or in single or double quotes. Only
// the simple forms are taken: escapes and quotes inside words are refused,
// so every word means the same to openvpn.
bool Tokenize(std::string_view line, Args* words, std::string* error) {
  // On failure words may already hold the words before the bad one, so the caller must not use
  // them.
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    // A comment starts only where a word could start: "verb 3 # x" gives two words, while "a#b"
    // stays one word.
    if (c == '#' || c == ';')
      return true;
    std::string word;
    if (c == '"' || c == '\'') {
      std::size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) {
        *error = "an unclosed quote";
        return false;
      }
      // The quotes are dropped and the blanks between them kept. An empty pair of quotes gives an
      // empty word, which counts as an argument.
      word = line.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        *error = "text right after a closing quote";
        return false;
      }
    } else {
      std::size_t end = line.find_first_of(" \t", i);
      if (end == std::string_view::npos)
        end = line.size();
      word = line.substr(i, end - i);
      i = end;
    }
    // This holds for quoted words too, so "it's" in double quotes is refused. CheckProfile relies
    // on it: it puts each argument in double quotes without escaping anything.
    if (word.find_first_of("\"'\\") != std::string::npos) {
      *error = "quotes or backslashes inside a word";
      return false;
    }
    words->push_back(std::move(word));
  }
  return true;
}

std::string Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos)
    return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// A name fit to quote back in a refusal.
std::string Shown(std::string_view name) {
  // At most 40 bytes are kept, and whatever is not visible ASCII, blanks included, becomes '?'.
  std::string out;
  for (char c : name.substr(0, 40))
    out += (c >= 0x21 && c <= 0x7e) ? c : '?';
  return out;
}

} // namespace

// False for "setenv" and the names in Dropped too, although CheckProfile can leave out such lines
// without refusing the profile.
bool IsAllowedDirective(std::string_view name) {
  return Directives().count(name) > 0;
}

// Takes the bare name, without angle brackets, and the case must match.
bool IsAllowedInlineBlock(std::string_view name) {
  return kInlineBlocks.count(name) > 0;
}

// The flags tap and tcp and the notes may be filled in even when the profile is refused; only text
// is held back.
PolicyResult CheckProfile(std::string_view profile) {
  PolicyResult result;
  std::string out;
  auto refuse = [&](std::size_t number, const std::string& text) {
    if (result.refusals.size() < kMaxRefusals)
      result.refusals.push_back("line " + std::to_string(number) + ": " + text);
  };
  // Ends the check before any line is read, so this refusal has no line number.
  if (profile.find('\0') != std::string_view::npos) {
    result.refusals.push_back("the profile holds NUL bytes");
    return result;
  }

  std::size_t number = 0;
  // Kept apart so that the order of "dev" and "dev-type" in the profile does not matter.
  std::optional<bool> devTap, devTypeTap;
  std::string block; // the open inline block, if any
  std::size_t blockStart = 0;
  std::size_t pos = 0;
  while (pos < profile.size()) {
    std::size_t nl = profile.find('\n', pos);
    // The last line may lack its newline. For "a\nb" the first turn takes "a" and moves pos to 2,
    // the second takes "b" and moves pos to 3, the end.
    std::string_view line = profile.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? profile.size() : nl + 1;
    ++number;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      refuse(number, "longer than " + std::to_string(kMaxLine) + " bytes");
      continue;
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, so UTF-8 text would be refused.
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; })) {
      refuse(number, "control characters");
      continue;
    }
    std::string trimmed = Trim(line);

    if (!block.empty()) {
      // The closing tag may be indented, since the trimmed line is compared; it is written back
      // without the blanks.
      if (trimmed == "</" + block + ">") {
        out += "</" + block + ">\n";
        block.clear();
      } else if (line.find_first_of("<>") != std::string_view::npos) {
        refuse(number, "'<' or '>' inside the <" + block + "> block");
      } else {
        out += std::string(line) + "\n";
      }
      continue;
    }
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';')
      continue;
    if (trimmed[0] == '<') {
      // "<ca>" gives "ca". "<>" gives an empty name and "</ca>" gives "/ca", and both are refused
      // as stray tags.
      std::string name = trimmed.size() > 2 && trimmed.back() == '>' ? trimmed.substr(1, trimmed.size() - 2) : "";
      if (name.empty() || name[0] == '/') {
        refuse(number, "a stray tag " + Shown(trimmed));
      } else if (!IsAllowedInlineBlock(name)) {
        refuse(number, "the inline block <" + Shown(name) + "> is not allowed");
        // Skip its content so its lines are not taken for directives.
        std::string close = "</" + name + ">";
        std::size_t end = profile.find(close, pos);
        std::size_t stop = end == std::string_view::npos ? profile.size() : end + close.size();
        number += static_cast<std::size_t>(
            std::count(profile.begin() + static_cast<long>(pos), profile.begin() + static_cast<long>(stop), '\n'));
        pos = stop;
      } else {
        // From here on lines are copied, not parsed, until the closing tag clears block.
        block = name;
        blockStart = number;
        out += "<" + name + ">\n";
      }
      continue;
    }

    Args words;
    std::string error;
    if (!Tokenize(line, &words, &error)) {
      refuse(number, error);
      continue;
    }
    if (words.empty())
      continue;
    std::string name = words[0];
    // openvpn takes "--name" in a file as "name".
    if (name.rfind("--", 0) == 0)
      name.erase(0, 2);
    // Where the arguments start in words: after the name, or after "setenv opt X".
    std::size_t first = 1;
    // "setenv opt X ..." is X for an openvpn that knows X: checked as X. Any
    // other setenv is for scripts, and no script of a profile runs.
    if (name == "setenv" && words.size() >= 3 && words[1] == "opt") {
      // Only X and its arguments go on: "setenv opt verb 3" is checked and written as "verb" with
      // the argument 3.
      name = words[2];
      if (name.rfind("--", 0) == 0)
        name.erase(0, 2);
      first = 3;
      if (name == "setenv") {
        refuse(number, "\"setenv opt setenv\" is not allowed");
        continue;
      }
    } else if (name == "setenv" && words.size() >= 2 && words.size() <= 3) {
      // A bare "setenv", or one with more than a name and a value, does not get here and is
      // refused below as an unknown directive.
      result.notes.push_back("line " + std::to_string(number) + ": \"setenv " + Shown(words[1]) +
                             "\" left out: no script of the profile runs");
      continue;
    }
    if (auto dropped = Dropped().find(name); dropped != Dropped().end()) {
      result.notes.push_back("line " + std::to_string(number) + ": \"" + name + "\" left out: " + dropped->second);
      continue;
    }
    auto it = Directives().find(name);
    if (it == Directives().end()) {
      refuse(number, "the directive \"" + Shown(name) + "\" is not allowed");
      continue;
    }
    // first is never past the end: words is not empty, and first is 3 only when there are at least
    // three words.
    Args args(words.begin() + static_cast<long>(first), words.end());
    std::string problem = it->second(args);
    if (!problem.empty()) {
      refuse(number, "\"" + name + "\" " + problem);
      continue;
    }
    // The prefix covers forms such as "tcp4" and "tcp6-client". With several "proto" lines the
    // last one decides.
    if (name == "proto")
      result.tcp = args[0].rfind("tcp", 0) == 0;
    if (name == "dev" || name == "dev-type") {
      (name == "dev" ? devTap : devTypeTap) = args[0] == "tap";
      continue;
    }
    // Each argument gains two quotes: a name, one blank and one argument of 254 bytes in all
    // become 256 and are refused.
    std::string written = name;
    for (const std::string& arg : args)
      written += " \"" + arg + "\"";
    // The quotes make a line longer than it came: openvpn must read it whole.
    if (written.size() > kMaxLine) {
      refuse(number, "longer than " + std::to_string(kMaxLine) + " bytes once written for openvpn");
      continue;
    }
    out += written + "\n";
  }
  // "dev-type" wins over "dev", and with neither the device is a tun: "dev tun" with "dev-type
  // tap" gives tap.
  result.tap = devTypeTap.value_or(devTap.value_or(false));
  if (!block.empty())
    refuse(blockStart, "the <" + block + "> block is not closed");
  // Comes after the check for an open block, which can add the last refusal.
  result.accepted = result.refusals.empty();
  if (result.accepted)
    result.text = std::move(out);
  return result;
}

} // namespace vpnd
