/*
 * Turns tunnel requests, kill-switch and always-on questions and the service's replies into text,
 * and reads that text back under strict limits. FormatRequest builds a request; the receiving side
 * gives the bytes, in pieces of whatever size, to RequestReader::Feed, which runs Step over lines
 * and counted blocks until the status is Complete or Bad. A tunnel request is the greeting, OPTION
 * lines, three blocks and START; a question is the greeting and one line, plus a block for an
 * allow list. Replies are single lines, written by ReplyLine, BytesReply and EndReply and read by
 * ParseReplyLine. Writers and readers mirror each other, so they must change together.
 */
#include "ServiceProtocol.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "Credentials.h"
#include "EngineOptions.h"

namespace engine {

namespace {

// Strict decimal in the range min to max, both included; nullopt for anything else. Leading zeros
// are accepted, so "007" gives 7.
std::optional<long long> Number(std::string_view text, long long min, long long max) {
  if (text.empty() || text.size() > 19)
    return std::nullopt;
  // from_chars would take a leading minus by itself; this loop leaves digits only, so "-1" and
  // "+1" are both refused.
  for (char c : text)
    if (c < '0' || c > '9')
      return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Nineteen digits can still exceed long long: 9999999999999999999 passes the length test and is
  // caught here through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

// Splits at blanks only. A run of blanks counts as one separator and blanks at either end vanish,
// so an empty word is never returned.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ')
      ++i;
    if (i > start)
      words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

const std::set<std::string> kRedirectFlags = {"def1",      "bypass-dhcp", "bypass-dns", "local",
                                              "autolocal", "ipv6",        "!ipv4",      "block-local"};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Text the other side writes into a log line: no line ends, no control bytes.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The cut leaves 32 bytes for what the reply writers put around the text, such as "END 127 " and
  // the line end, so that the whole line stays within kMaxProtocolLine.
  for (char c : text.substr(0, kMaxProtocolLine - 32))
    out += (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f ? '?' : c;
  return out;
}

} // namespace

// Takes the words after OPTION, the option's name first. Arguments are checked before anything is
// stored, so a refused line leaves *o as it was. An option given again replaces its earlier value.
bool ParseOptionWords(const std::vector<std::string>& w, TunnelOptions* o, std::string* error) {
  auto fail = [&](const std::string& text) {
    *error = "OPTION " + (w.empty() ? std::string() : w[0]) + ": " + text;
    return false;
  };
  if (w.empty())
    return fail("no name");
  const std::string& name = w[0];
  // True when exactly n arguments follow the name. It has to be tested before w[1] or w[2] is
  // touched; the conditions below rely on short-circuiting for that.
  auto count = [&](std::size_t n) { return w.size() == n + 1; };
  if (name == "remote") {
    if (!count(2) || !IsValidHost(w[1]) || !ParsePort(w[2]))
      return fail("needs a host and a port");
    o->remoteHost = w[1];
    o->remotePort = *ParsePort(w[2]);
    return true;
  }
  if (name == "socks-proxy") {
    if (!count(2) || !IsValidHost(w[1]) || !ParsePort(w[2]))
      return fail("needs a host and a port");
    o->socksProxy = {w[1], *ParsePort(w[2])};
    return true;
  }
  if (name == "remap-usr1") {
    if (!count(1) || (w[1] != "SIGTERM" && w[1] != "SIGHUP"))
      return fail("needs SIGTERM or SIGHUP");
    o->remapUsr1 = w[1];
    return true;
  }
  if (name == "keepalive") {
    auto ping = count(2) ? Number(w[1], 1, 86400) : std::nullopt;
    auto restart = count(2) ? Number(w[2], 1, 86400) : std::nullopt;
    if (!ping || !restart)
      return fail("needs two numbers of seconds");
    o->keepalive = {static_cast<int>(*ping), static_cast<int>(*restart)};
    return true;
  }
  if (name == "redirect-gateway") {
    // No flags at all is valid: an empty list is stored, which differs from an unset option, and
    // OptionWords then writes the bare name.
    std::vector<std::string> flags(w.begin() + 1, w.end());
    for (const std::string& flag : flags)
      if (!kRedirectFlags.count(flag))
        return fail("unknown flag");
    o->redirectGateway = flags;
    return true;
  }
  if (name == "verb") {
    auto verb = count(1) ? Number(w[1], 0, kMaxVerb) : std::nullopt;
    if (!verb)
      return fail("needs a number from 0 to " + std::to_string(kMaxVerb));
    o->verb = static_cast<int>(*verb);
    return true;
  }
  // Only "yes" exists, because leaving the line out is how the option stays off; OptionWords
  // likewise writes it only when it is set. forwarded-traffic works the same way with "free".
  if (name == "block-without-vpn") {
    if (!count(1) || w[1] != "yes")
      return fail("needs yes");
    o->blockWithoutVpn = true;
    return true;
  }
  if (name == "forwarded-traffic") {
    if (!count(1) || w[1] != "free")
      return fail("needs free");
    o->forwardedTrafficFree = true;
    return true;
  }
  return fail("unknown option");
}

// The inverse of ParseOptionWords: one inner vector for each OPTION line, without the word OPTION.
// The remote is written unconditionally since START is refused without it; the others appear only
// when set.
std::vector<std::vector<std::string>> OptionWords(const TunnelOptions& o) {
  std::vector<std::vector<std::string>> lines;
  lines.push_back({"remote", o.remoteHost, std::to_string(o.remotePort)});
  if (o.remapUsr1)
    lines.push_back({"remap-usr1", *o.remapUsr1});
  if (o.keepalive)
    lines.push_back({"keepalive", std::to_string(o.keepalive->first), std::to_string(o.keepalive->second)});
  if (o.redirectGateway) {
    std::vector<std::string> line = {"redirect-gateway"};
    line.insert(line.end(), o.redirectGateway->begin(), o.redirectGateway->end());
    lines.push_back(line);
  }
  if (o.socksProxy)
    lines.push_back({"socks-proxy", o.socksProxy->first, std::to_string(o.socksProxy->second)});
  if (o.verb)
    lines.push_back({"verb", std::to_string(*o.verb)});
  if (o.blockWithoutVpn)
    lines.push_back({"block-without-vpn", "yes"});
  if (o.forwardedTrafficFree)
    lines.push_back({"forwarded-traffic", "free"});
  return lines;
}

// The kill-switch question is looked at first, then the always-on one; if either is set, the
// tunnel fields of the request are not sent.
std::string FormatRequest(const TunnelRequest& request) {
  // A question is a request of its own.
  if (request.question != KillSwitchQuestion::None)
    return FormatQuestion(request.question, request.questionAll);
  if (request.alwaysOn != AlwaysOnQuestion::None)
    return FormatAlwaysOnRequest(request.alwaysOn, request.alwaysOnForwardedFree, request.allow);
  std::string text = std::string(kProtocolGreeting) + "\n";
  for (const auto& words : OptionWords(request.options)) {
    text += "OPTION";
    for (const std::string& word : words)
      text += " " + word;
    text += "\n";
  }
  // The size counts bytes and nothing follows the value, so the next keyword touches it: user
  // "bob" gives "USER 3", a line end, then "bobPASSWORD ...". The count is what lets a profile
  // hold line ends of its own.
  auto block = [&text](const char* name, const std::string& value) {
    text += std::string(name) + " " + std::to_string(value.size()) + "\n" + value;
  };
  block("PROFILE", request.profile);
  block("USER", request.user);
  block("PASSWORD", request.password);
  text += "START\n";
  return text;
}

std::string FormatQuestion(KillSwitchQuestion question, bool all) {
  return std::string(kProtocolGreeting) + "\nKILL-SWITCH " +
         (question == KillSwitchQuestion::Lift ? "lift" : "status") + (all ? " all" : "") + "\n";
}

namespace {

// A host name, or an address of either family (a colon is only in IPv6).
bool IsAllowHost(const std::string& host) {
  if (host.find(':') == std::string::npos)
    return IsValidHost(host);
  if (host.size() > 45)
    return false;
  for (char c : host)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  return true;
}

} // namespace

// All or nothing: the first bad line empties *entries and returns false with its line number,
// blank lines counted. Empty text is a valid, empty list. Order is kept and repeated entries are
// stored once.
bool ParseAllowList(std::string_view text, std::vector<AllowEntry>* entries, std::string* error) {
  entries->clear();
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    // Accepts lists with CR LF line ends. A CR elsewhere in the line is still refused as a control
    // character below.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      continue;
    auto fail = [&](const std::string& why) {
      *error = "allow list line " + std::to_string(number) + ": " + why;
      entries->clear();
      return false;
    };
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return fail("control characters");
    std::vector<std::string> words = Words(line);
    if (words.size() != 3 || (words[0] != "api" && words[0] != "server"))
      return fail("not \"api|server <host> <port>\"");
    auto port = Number(words[2], 1, 65535);
    if (!IsAllowHost(words[1]) || !port)
      return fail("not a host and a port");
    // Tested before the search for duplicates, so once the list is full even a repeated entry is
    // refused.
    if (entries->size() >= kMaxAllowEntries)
      return fail("more than " + std::to_string(kMaxAllowEntries) + " entries");
    AllowEntry entry;
    entry.kind = words[0] == "api" ? AllowEntry::Kind::Api : AllowEntry::Kind::Server;
    entry.host = words[1];
    entry.port = static_cast<int>(*port);
    if (std::find(entries->begin(), entries->end(), entry) == entries->end())
      entries->push_back(entry);
  }
  return true;
}

// Writes the form ParseAllowList reads, one entry to a line, each with its line end.
std::string FormatAllowList(const std::vector<AllowEntry>& entries) {
  std::string text;
  for (const AllowEntry& e : entries)
    text += std::string(e.kind == AllowEntry::Kind::Api ? "api " : "server ") + e.host + " " +
            std::to_string(e.port) + "\n";
  return text;
}

// forwardedFree matters only for On and the list only for Allow; values without a case of their
// own are sent as status.
std::string FormatAlwaysOnRequest(AlwaysOnQuestion question, bool forwardedFree,
                                  const std::vector<AllowEntry>& allow) {
  std::string text = std::string(kProtocolGreeting) + "\nALWAYS-ON ";
  switch (question) {
  case AlwaysOnQuestion::On:
    return text + "on" + (forwardedFree ? " forwarded-free" : "") + "\n";
  case AlwaysOnQuestion::Off:
    return text + "off\n";
  case AlwaysOnQuestion::Allow: {
    // The list is built first because its byte count goes ahead of it: the single entry "api
    // a.example 443" with its line end is announced as "allow 18".
    std::string list = FormatAllowList(allow);
    return text + "allow " + std::to_string(list.size()) + "\n" + list;
  }
  default:
    return text + "status\n";
  }
}

RequestReader::~RequestReader() {
  Wipe(m_buffer);
  Wipe(m_request.password);
}

// Bad is final, as Feed takes no more data after it. The buffer is wiped because it may already
// hold part of a password.
RequestReader::Status RequestReader::Fail(std::string text) {
  m_error = std::move(text);
  m_status = Status::Bad;
  Wipe(m_buffer);
  return m_status;
}

// May be called with any split of the input, even byte by byte; whatever is incomplete waits in
// m_buffer for the next call.
RequestReader::Status RequestReader::Feed(std::string_view data) {
  if (m_status != Status::NeedMore) {
    // Bytes arriving after a complete request are kept for TakeRest, but only until the buffer
    // holds kMaxProtocolLine bytes; the surplus is dropped. After Bad nothing is kept.
    if (m_status == Status::Complete && m_buffer.size() < kMaxProtocolLine)
      m_buffer.append(data.substr(0, kMaxProtocolLine - m_buffer.size()));
    return m_status;
  }
  m_buffer.append(data);
  while (m_status == Status::NeedMore) {
    std::size_t before = m_buffer.size();
    Expect expect = m_expect;
    Step();
    // Stops when a step neither consumed bytes nor changed what is expected. Size alone is not
    // enough: after "PASSWORD 0" the empty block consumes nothing, yet moves on to Expect::Line,
    // and a START already in the buffer must still be read.
    if (m_status == Status::NeedMore && m_buffer.size() == before && m_expect == expect)
      break;
  }
  return m_status;
}

// Handles one unit, either a whole counted block or one line, and leaves the state alone when the
// buffer does not hold all of it yet.
RequestReader::Status RequestReader::Step() {
  if (m_expect == Expect::Block) {
    if (m_buffer.size() < m_blockSize)
      return m_status;
    m_block->assign(m_buffer, 0, m_blockSize);
    // The password's bytes must not linger in the buffer's old contents.
    std::fill(m_buffer.begin(), m_buffer.begin() + static_cast<long>(m_blockSize), '\0');
    m_buffer.erase(0, m_blockSize);
    m_expect = Expect::Line;
    // The allow list is the last part of its request, so its block completes it; the other blocks
    // return to reading lines until START.
    if (m_block == &m_allowText) {
      std::string error;
      if (!ParseAllowList(m_allowText, &m_request.allow, &error))
        return Fail(error);
      m_expect = Expect::Done;
      m_status = Status::Complete;
      return m_status;
    }
    // User name and password become management commands: a line end in them
    // would be a command of the caller's.
    if (m_block != &m_request.profile)
      for (char c : *m_block)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return Fail("the user name or password holds control characters");
    return m_status;
  }
  std::size_t nl = m_buffer.find('\n');
  if (nl == std::string::npos) {
    // Refuses an endless line without waiting for its end, which bounds the buffer. The test after
    // it covers a long line that arrived together with its line end; exactly kMaxProtocolLine
    // bytes are still allowed.
    if (m_buffer.size() > kMaxProtocolLine)
      return Fail("a request line is longer than " + std::to_string(kMaxProtocolLine) + " bytes");
    return m_status;
  }
  if (nl > kMaxProtocolLine)
    return Fail("a request line is longer than " + std::to_string(kMaxProtocolLine) + " bytes");
  std::string line = m_buffer.substr(0, nl);
  m_buffer.erase(0, nl + 1);
  // This covers CR and tab too, so request lines must end in a bare line feed, unlike the lines
  // inside an allow list.
  for (char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail("a request line holds control characters");

  if (m_expect == Expect::Greeting) {
    if (line != kProtocolGreeting)
      return Fail("not a request of this protocol version");
    m_expect = Expect::Line;
    return m_status;
  }
  std::vector<std::string> words = Words(line);
  if (words.empty())
    return Fail("an empty request line");
  const std::string& verb = words[0];
  // True only for the line right after the greeting. KILL-SWITCH and ALWAYS-ON insist on it, so
  // they cannot be mixed into a tunnel request.
  const bool first = !m_sawLine;
  m_sawLine = true;
  if (verb == "KILL-SWITCH") {
    if (!first || words.size() < 2 || words.size() > 3 || (words[1] != "status" && words[1] != "lift") ||
        (words.size() == 3 && words[2] != "all"))
      return Fail("KILL-SWITCH takes status or lift (and all), alone in a request");
    m_request.question = words[1] == "status" ? KillSwitchQuestion::Status : KillSwitchQuestion::Lift;
    m_request.questionAll = words.size() == 3;
    m_expect = Expect::Done;
    m_status = Status::Complete;
    return m_status;
  }
  if (verb == "ALWAYS-ON") {
    if (!first || words.size() < 2)
      return Fail("ALWAYS-ON takes status, on, off or allow, alone in a request");
    const std::string& what = words[1];
    if (what == "allow") {
      auto size = words.size() == 3 ? Number(words[2], 0, static_cast<long long>(kMaxAllowList)) : std::nullopt;
      if (!size)
        return Fail("ALWAYS-ON allow needs a size of at most " + std::to_string(kMaxAllowList) + " bytes");
      m_request.alwaysOn = AlwaysOnQuestion::Allow;
      m_block = &m_allowText;
      m_blockSize = static_cast<std::size_t>(*size);
      m_expect = Expect::Block;
      // Not complete yet: the list itself follows, and the block branch at the top of this method
      // parses it and ends the request.
      return m_status;
    }
    if (what == "on" && words.size() == 3 && words[2] == "forwarded-free")
      m_request.alwaysOnForwardedFree = true;
    else if (words.size() != 2 || (what != "status" && what != "on" && what != "off"))
      return Fail("ALWAYS-ON takes status, on, off or allow, alone in a request");
    m_request.alwaysOn = what == "status" ? AlwaysOnQuestion::Status
                         : what == "on"   ? AlwaysOnQuestion::On
                                          : AlwaysOnQuestion::Off;
    m_expect = Expect::Done;
    m_status = Status::Complete;
    return m_status;
  }
  if (verb == "OPTION") {
    // Counts lines, not distinct options, so repeating one option also uses up the allowance.
    if (++m_optionLines > kMaxOptionLines)
      return Fail("too many OPTION lines");
    std::string error;
    if (!ParseOptionWords(std::vector<std::string>(words.begin() + 1, words.end()), &m_request.options, &error))
      return Fail(error);
    return m_status;
  }
  if (verb == "PROFILE" || verb == "USER" || verb == "PASSWORD") {
    bool& seen = verb == "PROFILE" ? m_haveProfile : verb == "USER" ? m_haveUser : m_havePassword;
    // The size is checked against the limit before any of the block is awaited, so an oversized
    // announcement fails at its header line.
    std::size_t limit = verb == "PROFILE" ? kMaxProfileSize : kMaxSecretSize;
    auto size = words.size() == 2 ? Number(words[1], 0, static_cast<long long>(limit)) : std::nullopt;
    if (!size)
      return Fail(verb + " needs a size of at most " + std::to_string(limit) + " bytes");
    if (seen)
      return Fail(verb + " is given twice");
    // Set at the header already, which is enough for START: no further line is read until the
    // announced bytes have arrived.
    seen = true;
    m_block = verb == "PROFILE" ? &m_request.profile : verb == "USER" ? &m_request.user : &m_request.password;
    m_blockSize = static_cast<std::size_t>(*size);
    m_expect = Expect::Block;
    return m_status;
  }
  if (verb == "START" && words.size() == 1) {
    // The three blocks may come in any order and may be empty, since "USER 0" counts as given. Of
    // the options only the remote is required.
    if (!m_haveProfile || !m_haveUser || !m_havePassword || m_request.options.remoteHost.empty())
      return Fail("START before the remote, the profile, the user name and the password");
    m_expect = Expect::Done;
    m_status = Status::Complete;
    return m_status;
  }
  return Fail("unknown request line \"" + Printable(verb.substr(0, 32)) + "\"");
}

// Hands over the bytes that followed the completed request. The clear() is needed because a
// moved-from string has an unspecified value.
std::string RequestReader::TakeRest() {
  std::string rest = std::move(m_buffer);
  m_buffer.clear();
  return rest;
}

// Expects the line without its line end. A line that is too long, unknown or malformed gives the
// reply as constructed, with no field filled in, rather than an error.
ServiceReply ParseReplyLine(std::string_view line) {
  using Kind = ServiceReply::Kind;
  ServiceReply reply;
  if (line.size() > kMaxProtocolLine)
    return reply;
  auto after = [&](std::string_view prefix) { return Printable(line.substr(prefix.size())); };
  if (StartsWith(line, "LOG ")) {
    reply.kind = Kind::Log;
    reply.text = after("LOG ");
  } else if (StartsWith(line, "NOTE ")) {
    reply.kind = Kind::Note;
    reply.text = after("NOTE ");
  } else if (StartsWith(line, "STATE ")) {
    std::string_view name = line.substr(6);
    if (name.empty() || name.size() > 32)
      return reply;
    // State and warning names are held to a small alphabet and 32 characters, so they are stored
    // without going through Printable.
    for (char c : name)
      if (!((c >= 'A' && c <= 'Z') || c == '_'))
        return reply;
    reply.kind = Kind::State;
    reply.text = name;
  } else if (StartsWith(line, "WARN ")) {
    std::string_view name = line.substr(5);
    if (name.empty() || name.size() > 32)
      return reply;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || c == '-'))
        return reply;
    reply.kind = Kind::Warning;
    reply.text = name;
  } else if (StartsWith(line, "BYTES ")) {
    std::vector<std::string> w = Words(line.substr(6));
    // Number works in long long, so this is the largest count it can return, although the fields
    // are unsigned.
    auto max = static_cast<long long>(INT64_MAX);
    auto r = w.size() == 2 ? Number(w[0], 0, max) : std::nullopt;
    auto s = w.size() == 2 ? Number(w[1], 0, max) : std::nullopt;
    if (!r || !s)
      return reply;
    reply.kind = Kind::Bytes;
    reply.read = static_cast<std::uint64_t>(*r);
    reply.written = static_cast<std::uint64_t>(*s);
  } else if (StartsWith(line, "END ")) {
    std::string_view rest = line.substr(4);
    std::size_t blank = rest.find(' ');
    // Without a blank, substr takes the whole rest, so "END 0" is valid and has empty text; "END 6
    // refused" gives code 6 and "refused".
    auto code = Number(rest.substr(0, blank), 0, 127);
    if (!code)
      return reply;
    reply.kind = Kind::End;
    reply.code = static_cast<int>(*code);
    reply.text = blank == std::string_view::npos ? std::string() : Printable(rest.substr(blank + 1));
  }
  return reply;
}

// For Log, Note, Warning and State; any other kind would get the STATE prefix, and byte counts and
// the end have writers of their own. Printable turns a line end inside the text into '?', so one
// call yields exactly one line.
std::string ReplyLine(ServiceReply::Kind kind, std::string_view text) {
  using Kind = ServiceReply::Kind;
  const char* prefix = kind == Kind::Log       ? "LOG "
                       : kind == Kind::Note    ? "NOTE "
                       : kind == Kind::Warning ? "WARN "
                                               : "STATE ";
  return prefix + Printable(text) + "\n";
}

std::string BytesReply(std::uint64_t read, std::uint64_t written) {
  return "BYTES " + std::to_string(read) + " " + std::to_string(written) + "\n";
}

// ParseReplyLine accepts codes from 0 to 127 only. With empty text the line keeps a blank after
// the code, which reads back as empty text.
std::string EndReply(int code, std::string_view text) {
  return "END " + std::to_string(code) + " " + Printable(text) + "\n";
}

} // namespace engine
