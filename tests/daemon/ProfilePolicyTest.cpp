/*
 * Feeds whole profiles as strings to CheckProfile and reads back its verdict: accepted or not, the
 * text rewritten for openvpn, the notes on what was left out, the refusals, and the choice of tun
 * or tap. Several tests are tables; where Client supplies a good profile around a row's line, the
 * verdict can be laid to that line. Joined turns the refusals into the message shown when a check
 * fails. No state passes between the tests, but a failed ASSERT inside a table ends the whole test
 * and leaves the later rows unrun.
 */
#include <gtest/gtest.h>

#include <string>

#include "profile/ProfilePolicy.h"

using vpnd::CheckProfile;

namespace {

// The closing line end matters: tests append further blocks or directives straight after this
// text, and without it they would run into "</ca>". The text must also stay free of '#', '\r' and
// "dev", which tests search for in the whole result.
const char* kCa = "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\n-----END CERTIFICATE-----\n</ca>\n";

std::string Client(const std::string& extra) {
  return "client\ndev tun\nproto udp\nnobind\nremote-cert-tls server\n" + extra + std::string(kCa);
}

std::string Joined(const vpnd::PolicyResult& r) {
  std::string all;
  for (const std::string& line : r.refusals)
    all += line + "\n";
  return all;
}

} // namespace

TEST(ProfilePolicy, TheTestbedsProfileIsAcceptedAndWrittenAnew) {
  // The checks below lean on single lines here: the '\r' check on "client", the only line ending
  // in CR LF, the verb check on the trailing comment, and the remote check on the leading "--".
  std::string profile = "# comment\n; another\nclient\r\ndev tun\nproto udp\nnobind\nresolv-retry infinite\n"
                        "persist-key\npersist-tun\nremote-cert-tls server\ntls-version-min 1.2\n"
                        "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\nauth-user-pass\nauth-nocache\n"
                        "explicit-exit-notify 1\nverb 3   # trailing comment\n--remote 198.18.0.1 1194 udp\n" +
                        std::string(kCa);
  auto result = CheckProfile(profile);
  ASSERT_TRUE(result.accepted) << Joined(result);
  // Comments gone, arguments quoted, "--" dropped, the inline block kept.
  EXPECT_EQ(result.text.find('#'), std::string::npos);
  // The line end in the searched text proves that neither the trailing comment nor the blanks
  // before it are left behind the argument.
  EXPECT_NE(result.text.find("verb \"3\"\n"), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("remote \"198.18.0.1\" \"1194\" \"udp\"\n"), std::string::npos) << result.text;
  EXPECT_NE(result.text.find(kCa), std::string::npos);
  EXPECT_EQ(result.text.find('\r'), std::string::npos);
}

TEST(ProfilePolicy, DangerousDirectivesAreRefusedByName) {
  // "setenv opt" is looked through once: "setenv opt script-security 2" must be refused under the
  // name script-security. A second layer is not unwrapped, so "setenv opt setenv opt up /tmp/x.sh"
  // is named as "setenv opt setenv" and not by the inner "up".
  struct Case {
    const char* line;
    // Text the refusal must contain. Short names carry their quotes, since a bare "log" would also
    // be found in "log-append" and a bare "up" in "route-up".
    const char* named;
  } cases[] = {
      {"plugin /usr/lib/x86_64-linux-gnu/openvpn/plugins/openvpn-plugin-down-root.so \"touch /tmp/x\"", "plugin"},
      {"script-security 2", "script-security"},
      {"up /tmp/x.sh", "\"up\""},
      {"down /tmp/x.sh", "\"down\""},
      {"route-up /tmp/x.sh", "route-up"},
      {"tls-verify /tmp/x.sh", "tls-verify"},
      {"ipchange /tmp/x.sh", "ipchange"},
      {"learn-address /tmp/x.sh", "learn-address"},
      {"auth-user-pass-verify /tmp/x.sh via-env", "auth-user-pass-verify"},
      {"log /etc/cron.d/x", "\"log\""},
      {"log-append /tmp/x", "log-append"},
      {"status /tmp/x 1", "\"status\""},
      {"writepid /tmp/x", "writepid"},
      {"config /tmp/other.conf", "config"},
      {"cd /etc", "\"cd\""},
      {"chroot /tmp", "chroot"},
      {"management 127.0.0.1 7505", "management"},
      {"management-client-user root", "management-client-user"},
      {"daemon", "daemon"},
      {"setenv opt script-security 2", "script-security"},
      {"setenv opt ignore-unknown-option plugin", "ignore-unknown-option"},
      {"setenv opt --up /tmp/x.sh", "\"up\""},
      {"setenv opt setenv opt up /tmp/x.sh", "setenv opt setenv"},
      {"setenv a b c", "setenv"},
      {"setenv-safe X y", "setenv-safe"},
      {"ignore-unknown-option plugin", "ignore-unknown-option"},
      {"askpass /etc/shadow", "askpass"},
      {"iproute /tmp/ip", "iproute"},
      {"tmp-dir /tmp", "tmp-dir"},
      {"ca /etc/ssl/private/key.pem", "\"ca\""},
      {"--plugin /tmp/x.so", "plugin"},
      {"PLUGIN /tmp/x.so", "PLUGIN"},
  };
  for (const Case& c : cases) {
    auto result = CheckProfile(Client(std::string(c.line) + "\n"));
    EXPECT_FALSE(result.accepted) << c.line;
    // A refusal is for the whole profile: even the good lines around the bad one are not passed
    // on.
    EXPECT_TRUE(result.text.empty()) << c.line;
    // Exactly one refusal also shows that Client's own lines raise none. It is an ASSERT because
    // the next checks index the first element.
    ASSERT_EQ(result.refusals.size(), 1u) << c.line << "\n" << Joined(result);
    EXPECT_NE(result.refusals[0].find("line 6"), std::string::npos) << result.refusals[0];
    EXPECT_NE(result.refusals[0].find(c.named), std::string::npos) << result.refusals[0];
  }
}

// Profiles as providers write them: each is taken, what has no meaning for
// the service's tunnel left out with a note, the rest passed on.
TEST(ProfilePolicy, RealWorldProfileFormsAreTaken) {
  const std::string tlsCryptKey = "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n0123abcd\n"
                                  "-----END OpenVPN Static key V1-----\n</tls-crypt>\n";
  const std::string tlsAuthKey = "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n0123abcd\n"
                                 "-----END OpenVPN Static key V1-----\n</tls-auth>\n";
  const struct {
    const char* what;
    std::string profile;
    // A repeated directive is noted again, not merged: the Windows profile has block-outside-dns
    // twice, once behind "setenv opt", so it expects two notes for that and one for "setenv
    // CLIENT_CERT", three in all.
    std::vector<std::string> leftOut; // the directives the notes name, in order
    // Given in the rewritten form, with arguments quoted and both "--" and "setenv opt" taken off:
    // "setenv opt tun-mtu 1400" must come out as tun-mtu "1400".
    std::vector<std::string> passed;  // lines of the text openvpn reads
  } cases[] = {
      {"OpenVPN's sample client profile",
       "client\ndev tun\nproto udp\nremote my-server-1 1194\nresolv-retry infinite\nnobind\nuser nobody\n"
       "group nogroup\npersist-key\npersist-tun\nremote-cert-tls server\ncipher AES-256-CBC\nverb 3\n" +
           std::string(kCa),
       {"user", "group"},
       {"resolv-retry \"infinite\"", "cipher \"AES-256-CBC\""}},
      {"a tls-crypt profile",
       "client\ndev tun\nproto udp\nremote vpn.example 1194\nauth SHA512\ntls-client\ntls-version-min 1.2\n"
       "tun-ipv6\nroute-ipv6 ::/0\npull-filter ignore \"route-ipv6\"\nreneg-sec 0\nauth-nocache\n" +
           std::string(kCa) + tlsCryptKey,
       {},
       {"tun-ipv6", "reneg-sec \"0\"", "pull-filter \"ignore\" \"route-ipv6\"", "<tls-crypt>"}},
      {"a tls-auth profile with key-direction",
       "client\ndev tun\nproto tcp-client\nremote vpn.example 443\nkey-direction 1\nping-timer-rem\n"
       "tls-exit\nmachine-readable-output\n" +
           std::string(kCa) + tlsAuthKey,
       {},
       {"key-direction \"1\"", "ping-timer-rem", "tls-exit", "machine-readable-output", "<tls-auth>"}},
      {"a profile written for Windows clients",
       "client\ndev tun\nproto udp\nremote vpn.example 1194\nsetenv opt block-outside-dns\nblock-outside-dns\n"
       "setenv CLIENT_CERT 0\nroute-delay 2\nsetenv opt tun-mtu 1400\n--route-delay 5 30\n" +
           std::string(kCa),
       {"block-outside-dns", "block-outside-dns", "setenv CLIENT_CERT"},
       {"route-delay \"2\"", "tun-mtu \"1400\"", "route-delay \"5\" \"30\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = CheckProfile(c.profile);
    ASSERT_TRUE(result.accepted) << Joined(result);
    // Guards the indexing below, and also fails when a directive that should pass silently gets a
    // note.
    ASSERT_EQ(result.notes.size(), c.leftOut.size());
    for (std::size_t i = 0; i < c.leftOut.size(); ++i)
      EXPECT_NE(result.notes[i].find("\"" + c.leftOut[i]), std::string::npos) << result.notes[i];
    for (const std::string& line : c.passed)
      EXPECT_NE(result.text.find(line + "\n"), std::string::npos) << line << "\n" << result.text;
    // The line end in front ties the match to the start of a line, so "user" inside a longer word
    // such as auth-user-pass would not count.
    for (const char* gone : {"user", "group", "setenv", "block-outside-dns"})
      EXPECT_EQ(result.text.find(std::string("\n") + gone), std::string::npos) << gone << "\n" << result.text;
  }
  // The drop is by line: a dropped directive's arguments do not matter.
  EXPECT_TRUE(CheckProfile(Client("user root\ngroup root\n")).accepted);
}

// The service names the device: the profile only chooses tun or tap.
TEST(ProfilePolicy, TheDeviceLinesOnlyChooseTunOrTap) {
  struct Case {
    const char* lines;
    // Tun is what an absent device line means. A dev-type after dev overrides it: "dev tun" then
    // "dev-type tap" gives true, the opposite pair false.
    bool tap;
  } cases[] = {
      {"", false},
      {"dev tap\n", true},
      {"dev tun\ndev-type tap\n", true},
      {"dev tap\ndev-type tun\n", false},
  };
  for (const Case& c : cases) {
    // Client would not do here: its own "dev tun" would stand before the row's lines, and the
    // empty row would no longer test the default.
    std::string profile = "client\n" + std::string(c.lines) + "remote-cert-tls server\n" + kCa;
    auto result = CheckProfile(profile);
    ASSERT_TRUE(result.accepted) << c.lines << Joined(result);
    EXPECT_EQ(result.tap, c.tap) << c.lines;
    // The choice travels in result.tap alone. Searching for the bare "dev" anywhere covers
    // dev-type as well.
    EXPECT_EQ(result.text.find("dev"), std::string::npos) << result.text;
  }
}

// A line within openvpn's limit as sent can outgrow it once every argument
// is quoted: openvpn would cut it, and read the rest as another line.
TEST(ProfilePolicy, TheLimitHoldsForTheLineAsWrittenForOpenvpn) {
  // Gives a line of 14 + count * (length + 1) bytes, and quoting adds two for each word. So 4 x 59
  // makes 14 + 240 = 254 and then 262, while 4 x 57 makes 246 and then 254.
  auto words = [](std::size_t count, std::size_t length) {
    std::string text = "remote-cert-ku";
    for (std::size_t i = 0; i < count; ++i)
      text += " " + std::string(length, static_cast<char>('a' + i));
    return text;
  };
  // 254 bytes as sent, 262 once each word is quoted.
  std::string grows = words(4, 59);
  // Keeps the test honest: were the line too long as sent, the refusal would say nothing about the
  // quoted form.
  ASSERT_LE(grows.size(), 255u);
  auto result = CheckProfile(Client(grows + "\n"));
  EXPECT_FALSE(result.accepted);
  EXPECT_NE(Joined(result).find("once written for openvpn"), std::string::npos) << Joined(result);
  // 4 x 57 fits in both forms.
  EXPECT_TRUE(CheckProfile(Client(words(4, 57) + "\n")).accepted);
}

TEST(ProfilePolicy, AllowedDirectivesWithArgumentsThatWouldReachFilesOrScripts) {
  struct Case {
    // Client already holds "dev tun" and "proto udp", so the dev and proto rows are second lines
    // of the same directive; "dev tap" shows that such a repeat is accepted.
    const char* line;
    // For verb the edge lies between 6 and 7. The row with 99999999999 does not fit a 32-bit
    // integer and must be refused, not wrapped into the range.
    bool accepted;
  } cases[] = {
      {"auth-user-pass", true},
      {"auth-user-pass /etc/shadow", false},
      {"socks-proxy 127.0.0.1 1080", true},
      {"socks-proxy 127.0.0.1 1080 /etc/shadow", false},
      {"http-proxy 127.0.0.1 3128 /etc/shadow basic", false},
      {"dev tap", true},
      {"dev tun0", false},
      {"dev eth0", false},
      {"dev /dev/net/tun", false},
      {"auth-retry interact", false},
      {"proto udp ;plugin x", true},  // ';' starts a comment between words, as for openvpn
      {"proto udp; plugin x", false}, // but not inside a word
      {"verb 3 4", false},
      {"verb 6", true},
      {"verb 7", false},
      {"verb 99999999999", false},
      {"verb x", false},
      {"client extra", false},
  };
  for (const Case& c : cases) {
    auto result = CheckProfile(Client(std::string(c.line) + "\n"));
    EXPECT_EQ(result.accepted, c.accepted) << c.line << "\n" << Joined(result);
  }
}

TEST(ProfilePolicy, LinesOpenvpnMightReadDifferentlyAreRefused) {
  struct Case {
    // A std::string and not a plain pointer, because the row with a NUL byte would end there. That
    // row gives its length by hand: 6 bytes for "verb 3", 1 for the NUL, 9 for "plugin x" and its
    // line end, 16 in all.
    std::string text;
    const char* why;
  } cases[] = {
      {"verb \"3\\\" \nplugin x\"\n", "quotes"},
      {"verb 3\\ plugin\n", "backslash"},
      {"verb \"3\n", "unclosed"},
      {"verb \"3\"x\n", "after a closing quote"},
      {"verb " + std::string(300, '3') + "\n", "longer than"},
      {std::string("verb 3\0plugin x\n", 16), "NUL"},
      {"verb 3\x1b\n", "control"},
      {"<ca>\nMIIB\n</ca><plugin>\n", "inside the <ca> block"},
      {"<ca>\nMIIB\n", "not closed"},
      {"<connection>\nremote 1.2.3.4\nplugin /tmp/x.so\n</connection>\n", "<connection>"},
      {"<auth-user-pass>\nu\np\n</auth-user-pass>\n", "<auth-user-pass>"},
      {"</ca>\n", "stray"},
  };
  for (const Case& c : cases) {
    // Client is not used, since its CA block comes last: the row with an unclosed "<ca>" would
    // then find a "</ca>" after all.
    auto result = CheckProfile("client\n" + c.text);
    EXPECT_FALSE(result.accepted) << c.text;
    // Searches all refusals together, because a row can hold more than one bad line, such as the
    // quotes row with its "plugin" on the second.
    EXPECT_NE(Joined(result).find(c.why), std::string::npos) << c.text << "\n" << Joined(result);
  }
}

TEST(ProfilePolicy, EveryRefusedLineIsNamedUpToALimit) {
  std::string profile = Client("");
  for (int i = 0; i < 50; ++i)
    profile += "up /tmp/x" + std::to_string(i) + "\n";
  auto result = CheckProfile(profile);
  EXPECT_FALSE(result.accepted);
  // Fifty bad lines leave twenty entries, so the answer does not grow with the profile.
  EXPECT_EQ(result.refusals.size(), 20u);
}
