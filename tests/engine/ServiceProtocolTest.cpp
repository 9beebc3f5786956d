/*
 * Exercises the text protocol between the engine and the VPN service: the Format functions write
 * requests, RequestReader takes them in pieces of any size, and ParseReplyLine reads the answers.
 * A tunnel request opens with a version line, gives options and byte-counted blocks, and ends with
 * START; kill-switch and always-on questions are requests of their own. The reader stays at
 * NeedMore until it turns Complete, when Request is read, or Bad, when Error tells why, so each
 * case gets a fresh reader. Round trips compare what was written with what is read, and tables of
 * raw lines pin what must be refused.
 */
#include <gtest/gtest.h>

#include "ServiceProtocol.h"

using engine::ParseReplyLine;
using engine::RequestReader;
using engine::ServiceReply;
using engine::TunnelRequest;

namespace {

TunnelRequest Sample() {
  TunnelRequest r;
  // A remote is needed for the sample to be complete: START without an "OPTION remote" line before
  // it is refused.
  r.options.remoteHost = "198.18.0.5";
  r.options.remotePort = 1194;
  r.options.remapUsr1 = "SIGTERM";
  r.options.keepalive = {10, 600};
  r.options.redirectGateway = std::vector<std::string>{"def1", "bypass-dhcp"};
  r.options.socksProxy = {{"127.0.0.1"}, 1080};
  r.options.verb = 5;
  r.options.blockWithoutVpn = true;
  r.profile = "client\nSTART\nPASSWORD 3\n<ca>\n</ca>\n"; // lines that look like protocol stay data
  r.user = "demo_tal19";
  // The blank, the quote and the backslash have to arrive unchanged. The password goes as a block
  // with a byte count, so it needs no quoting and is not split at blanks.
  r.password = "pa ss\"word\\";
  return r;
}

// Adds the version line only. The body brings its own START, and rows that must fail earlier leave
// it out.
std::string Request(const std::string& body) {
  return "SORVANEVPN 1\n" + body;
}

} // namespace

TEST(ServiceProtocol, RequestSurvivesAnySplitOfItsBytes) {
  TunnelRequest sent = Sample();
  // STOP stands for what may follow a request on the same connection. It is not part of the
  // request and must not disturb it.
  std::string wire = engine::FormatRequest(sent) + "STOP\n";
  // One byte at a time cuts every keyword, number and block at every place, while the full size
  // brings the request and STOP in one Feed. With single bytes, the last five calls come after the
  // reader is already Complete.
  for (size_t chunk : {size_t(1), size_t(7), wire.size()}) {
    RequestReader reader;
    for (size_t at = 0; at < wire.size(); at += chunk)
      reader.Feed(std::string_view(wire).substr(at, chunk));
    ASSERT_EQ(reader.GetStatus(), RequestReader::Status::Complete) << chunk << ": " << reader.Error();
    const TunnelRequest& got = reader.Request();
    EXPECT_EQ(got.profile, sent.profile);
    EXPECT_EQ(got.user, sent.user);
    EXPECT_EQ(got.password, sent.password);
    EXPECT_EQ(got.options.remoteHost, "198.18.0.5");
    EXPECT_EQ(got.options.remotePort, 1194);
    EXPECT_EQ(got.options.keepalive, sent.options.keepalive);
    EXPECT_EQ(got.options.redirectGateway, sent.options.redirectGateway);
    EXPECT_EQ(got.options.socksProxy, sent.options.socksProxy);
    EXPECT_EQ(got.options.verb, 5);
    EXPECT_EQ(got.options.remapUsr1, "SIGTERM");
    EXPECT_TRUE(got.options.blockWithoutVpn);
    // Bytes after START come back untouched, whether they shared a Feed with it or came later.
    EXPECT_EQ(reader.TakeRest(), "STOP\n");
  }
}

TEST(ServiceProtocol, BadRequestsAreRefusedWithAReason) {
  // A block's bytes have no line end of their own, so the next keyword follows at once: "USER 1"
  // and its line end, then "u", then "PASSWORD 1" directly behind it.
  const std::string tail = "PROFILE 0\nUSER 1\nuPASSWORD 1\npSTART\n";
  const std::string remote = "OPTION remote 198.18.0.5 1194\n";
  struct Case {
    const char* what;
    std::string wire;
    const char* reason;
  } cases[] = {
      {"another version", "SORVANEVPN 2\n", "version"},
      {"no remote", Request(tail), "START before"},
      {"no password", Request(remote + "PROFILE 0\nUSER 1\nuSTART\n"), "START before"},
      {"unknown option", Request("OPTION up /bin/sh\n"), "unknown option"},
      {"script security", Request("OPTION script-security 2\n"), "unknown option"},
      {"host with a blank", Request("OPTION remote 198.18.0.5 --up 1194\n"), "remote"},
      {"host like an option", Request("OPTION remote --config 1194\n"), "remote"},
      {"port out of range", Request("OPTION remote 198.18.0.5 65536\n"), "remote"},
      {"socks with a file", Request("OPTION socks-proxy 127.0.0.1 1080 /etc/shadow\n"), "socks-proxy"},
      {"verb that logs packets", Request("OPTION verb 7\n"), "verb"},
      {"redirect flag", Request("OPTION redirect-gateway def1 --up\n"), "flag"},
      {"kill switch said no", Request("OPTION block-without-vpn no\n"), "block-without-vpn"},
      {"kill switch without a value", Request("OPTION block-without-vpn\n"), "block-without-vpn"},
      {"kill switch with more", Request("OPTION block-without-vpn yes --up\n"), "block-without-vpn"},
      {"profile too large", Request("PROFILE 262145\n"), "PROFILE"},
      {"password too large", Request("PASSWORD 1025\n"), "PASSWORD"},
      {"size not a number", Request("USER -1\n"), "USER"},
      {"block twice", Request("USER 1\nuUSER 1\nu"), "twice"},
      {"line end in the password", Request("USER 1\nuPASSWORD 18\np\nsignal SIGUSR1\nx"), "control characters"},
      {"tab in the user name", Request("USER 3\nu\tv"), "control characters"},
      {"unknown line", Request("SHELL /bin/sh\n"), "unknown request line"},
      {"kill switch question after options", Request("OPTION verb 3\nKILL-SWITCH lift\n"), "alone"},
      {"kill switch question unknown", "SORVANEVPN 1\nKILL-SWITCH off\n", "status or lift"},
      {"kill switch question with more", "SORVANEVPN 1\nKILL-SWITCH lift everyone\n", "status or lift"},
      {"kill switch question with even more", "SORVANEVPN 1\nKILL-SWITCH lift all now\n", "status or lift"},
      {"always-on after options", Request("OPTION verb 3\nALWAYS-ON on\n"), "alone"},
      {"always-on unknown", Request("ALWAYS-ON maybe\n"), "status, on, off or allow"},
      {"always-on off with more", Request("ALWAYS-ON off forwarded-free\n"), "status, on, off or allow"},
      {"allow list without a size", Request("ALWAYS-ON allow\n"), "size"},
      {"allow list too big", Request("ALWAYS-ON allow 262145\n"), "size"},
      {"allow list with a bad entry", Request("ALWAYS-ON allow 24\nserver 198.18.1.1 99999\n"), "line 1"},
      {"allow list naming a path", Request("ALWAYS-ON allow 22\napi ../etc/passwd 443\n"), "host"},
      {"control bytes", Request("OPTION verb\t3\n"), "control"},
      {"endless line", Request(std::string(5000, 'A')), "longer than"},
      {"too many options", Request([] {
         std::string s;
         for (int i = 0; i < 17; ++i)
           s += "OPTION verb 3\n";
         return s;
       }()),
       "too many"},
  };
  // The row with seventeen options repeats one and the same line, so the limit counts lines and
  // not different names.
  for (const Case& c : cases) {
    RequestReader reader;
    // Sizes are judged when announced: "PROFILE 262145", one above 256 * 1024, and "PASSWORD 1025"
    // are refused with none of their bytes sent. Likewise the row of 5000 letters must fail though
    // its line end never comes.
    reader.Feed(c.wire);
    EXPECT_EQ(reader.GetStatus(), RequestReader::Status::Bad) << c.what;
    EXPECT_NE(reader.Error().find(c.reason), std::string::npos) << c.what << ": " << reader.Error();
  }
}

TEST(ServiceProtocol, AlwaysOnRequestsRoundTrip) {
  using engine::AllowEntry;
  using engine::AlwaysOnQuestion;
  // One entry each for a host name, an IPv4 and an IPv6 address. The comparison below is of whole
  // vectors, so the order has to survive too.
  const std::vector<AllowEntry> list = {{AllowEntry::Kind::Api, "api.sorvane.example", 443},
                                        {AllowEntry::Kind::Server, "198.18.1.1", 1194},
                                        {AllowEntry::Kind::Server, "2001:db8::1", 443}};
  struct Case {
    AlwaysOnQuestion question;
    // Set in one row only, together with On; the table of bad requests shows that "off" does not
    // take the word.
    bool forwardedFree;
    std::vector<AllowEntry> allow;
  };
  // The last row asks for Allow with no entries: it must complete and read back as an empty list,
  // not wait for one.
  const Case cases[] = {{AlwaysOnQuestion::Status, false, {}},
                        {AlwaysOnQuestion::On, false, {}},
                        {AlwaysOnQuestion::On, true, {}},
                        {AlwaysOnQuestion::Off, false, {}},
                        {AlwaysOnQuestion::Allow, false, list},
                        {AlwaysOnQuestion::Allow, false, {}}};
  for (const Case& c : cases) {
    std::string wire = engine::FormatAlwaysOnRequest(c.question, c.forwardedFree, c.allow);
    SCOPED_TRACE(wire);
    // Byte by byte: the list's block waits for its last byte.
    RequestReader reader;
    for (char ch : wire)
      reader.Feed(std::string_view(&ch, 1));
    ASSERT_EQ(reader.GetStatus(), RequestReader::Status::Complete) << reader.Error();
    EXPECT_EQ(reader.Request().alwaysOn, c.question);
    EXPECT_EQ(reader.Request().alwaysOnForwardedFree, c.forwardedFree);
    EXPECT_EQ(reader.Request().allow, c.allow);
    EXPECT_TRUE(reader.Request().profile.empty());
  }
}

TEST(ServiceProtocol, AllowListsTakeHostsAndPortsOnly) {
  struct Case {
    // Blanks part the three fields, so an IPv6 address needs no brackets although it is full of
    // colons.
    const char* text;
    // A port must be plain digits and not zero: "0" and "+443" are both refused. A host may not
    // start with '-' or hold '_' or '/', which also keeps out address ranges such as
    // "2001:db8::/32".
    bool ok;
    // Entries left after repeats are merged: the second row names the same server twice, the last
    // time without a line end, and yields one.
    size_t entries;
  };
  const Case cases[] = {
      {"api api.sorvane.example 443\nserver 198.18.1.1 1194\n", true, 2},
      {"server 198.18.1.1 1194\r\n\nserver 198.18.1.1 1194", true, 1}, // blank lines, CRLF, a repeat
      {"server 2001:db8::1 1194\n", true, 1},
      {"server ::ffff:198.18.1.1 1194\n", true, 1},
      {"proxy 198.18.1.1 1194\n", false, 0},
      {"server 198.18.1.1\n", false, 0},
      {"server 198.18.1.1 0\n", false, 0},
      {"server 198.18.1.1 +443\n", false, 0},
      {"server -rf 443\n", false, 0},
      {"server host_name 443\n", false, 0},
      {"server 2001:db8::/32 443\n", false, 0},
      {"server a\tb 443\n", false, 0},
  };
  for (const Case& c : cases) {
    std::vector<engine::AllowEntry> entries;
    std::string error;
    EXPECT_EQ(engine::ParseAllowList(c.text, &entries, &error), c.ok) << c.text << error;
    EXPECT_EQ(entries.size(), c.entries) << c.text;
  }
  std::string many;
  for (size_t i = 0; i <= engine::kMaxAllowEntries; ++i)
    many += "server 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " 1194\n";
  std::vector<engine::AllowEntry> entries;
  std::string error;
  EXPECT_FALSE(engine::ParseAllowList(many, &entries, &error));
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

// Off is said by leaving the line out: an engine that does not know the
// option asks for nothing.
TEST(ServiceProtocol, KillSwitchLineOnlyWhenAsked) {
  for (bool block : {false, true}) {
    TunnelRequest sent = Sample();
    sent.options.blockWithoutVpn = block;
    std::string wire = engine::FormatRequest(sent);
    EXPECT_EQ(wire.find("OPTION block-without-vpn yes\n") != std::string::npos, block);
    // Looks for the bare name as well, so that a line such as "block-without-vpn no", which the
    // reader refuses, cannot slip in when the switch is off.
    EXPECT_EQ(wire.find("block-without-vpn") != std::string::npos, block);
    RequestReader reader;
    ASSERT_EQ(reader.Feed(wire), RequestReader::Status::Complete) << reader.Error();
    // With the line left out, the reader has to fall back to false by itself.
    EXPECT_EQ(reader.Request().options.blockWithoutVpn, block);
  }
}

// A question about the kill switch is a whole request by itself: nothing
// of a tunnel (no profile, no password) comes with it or after it.
TEST(ServiceProtocol, KillSwitchQuestionIsARequestOfItsOwn) {
  for (auto question : {engine::KillSwitchQuestion::Status, engine::KillSwitchQuestion::Lift})
    for (bool all : {false, true}) {
      RequestReader reader;
      // FormatQuestion's text alone brings the reader to Complete, for each question both with and
      // without the wider "all" form.
      ASSERT_EQ(reader.Feed(engine::FormatQuestion(question, all)), RequestReader::Status::Complete) << reader.Error();
      EXPECT_EQ(reader.Request().question, question);
      EXPECT_EQ(reader.Request().questionAll, all);
      EXPECT_TRUE(reader.Request().profile.empty());
    }
  // The other direction: an ordinary tunnel request must leave the question at None, or it could
  // be taken for a kill-switch question.
  RequestReader reader;
  ASSERT_EQ(reader.Feed(engine::FormatRequest(Sample())), RequestReader::Status::Complete);
  EXPECT_EQ(reader.Request().question, engine::KillSwitchQuestion::None);
}

TEST(ServiceProtocol, IncompleteRequestWaits) {
  RequestReader reader;
  // The block announces 10 bytes and only the 6 of "client" have come. That is neither an error
  // nor the end, so the reader must ask for more.
  EXPECT_EQ(reader.Feed("SORVANEVPN 1\nOPTION remote 198.18.0.5 1194\nPROFILE 10\nclient"),
            RequestReader::Status::NeedMore);
}

TEST(ServiceProtocol, ReplyLines) {
  using Kind = ServiceReply::Kind;
  struct Case {
    // One line without its line end. A line end inside, as in the second STATE CONNECTED row,
    // makes the reply Bad, so that one line cannot carry two states.
    std::string line;
    Kind kind;
    // Stays empty for Bad, so refused text is not handed on. A control byte in a LOG line does not
    // spoil it but turns into '?': the byte 1 between "a" and "z" gives "a?z".
    std::string text;
    // Taken from END and 0 for the other kinds here. The rows with 300 and -1 make the whole reply
    // Bad instead of cutting the number to fit.
    int code;
  } cases[] = {
      {"LOG 2026-01-01 12:00:00 Initialization Sequence Completed", Kind::Log,
       "2026-01-01 12:00:00 Initialization Sequence Completed", 0},
      {"NOTE the VPN service refused the profile: line 3", Kind::Note, "the VPN service refused the profile: line 3",
       0},
      {"STATE CONNECTED", Kind::State, "CONNECTED", 0},
      {"STATE connected", Kind::Bad, "", 0},
      {"STATE CONNECTED\nSTATE,X", Kind::Bad, "", 0},
      {"WARN dns-not-set", Kind::Warning, "dns-not-set", 0},
      {"WARN DNS", Kind::Bad, "", 0},
      {"WARN dns,x", Kind::Bad, "", 0},
      {"WARN ", Kind::Bad, "", 0},
      {"END 0 stopped on request: openvpn was sent SIGTERM and has ended", Kind::End,
       "stopped on request: openvpn was sent SIGTERM and has ended", 0},
      {"END 5 no privilege", Kind::End, "no privilege", 5},
      {"END 300 x", Kind::Bad, "", 0},
      {"END -1 x", Kind::Bad, "", 0},
      {"LOG a\x01z", Kind::Log, "a?z", 0},
      {"BYTES 1 2 3", Kind::Bad, "", 0},
      {"HELLO", Kind::Bad, "", 0},
  };
  for (const Case& c : cases) {
    ServiceReply reply = ParseReplyLine(c.line);
    EXPECT_EQ(reply.kind, c.kind) << c.line;
    EXPECT_EQ(reply.text, c.text) << c.line;
    EXPECT_EQ(reply.code, c.code) << c.line;
  }
  // Checked apart from the table because BYTES fills read and written, not text or code. It takes
  // exactly two numbers; the row with three is Bad.
  ServiceReply bytes = ParseReplyLine("BYTES 18446744 42");
  ASSERT_EQ(bytes.kind, Kind::Bytes);
  EXPECT_EQ(bytes.read, 18446744u);
  EXPECT_EQ(bytes.written, 42u);
  // What the service writes, the engine reads back the same.
  std::string warning = engine::ReplyLine(Kind::Warning, engine::kWarningDnsNotSet);
  // The writer ends its line with a line end, while ParseReplyLine wants the line without it.
  warning.pop_back();
  EXPECT_EQ(ParseReplyLine(warning).text, engine::kWarningDnsNotSet);
  // The text tries to smuggle in a second END with code 0. After the round trip it must still be
  // one reply, its inner line end turned into '?'.
  std::string end = engine::EndReply(3, "refused\nEND 0 ok");
  ASSERT_EQ(end.back(), '\n');
  end.pop_back();
  EXPECT_EQ(ParseReplyLine(end).text, "refused?END 0 ok");
}
