#include <gtest/gtest.h>

#include "management/ManagementProtocol.h"

using management::ManagementEvent;
using management::ParseManagementLine;
using Kind = ManagementEvent::Kind;

TEST(ManagementProtocol, Lines) {
  struct Case {
    const char* line;
    Kind kind;
    const char* text;
    const char* detail;
  };
  // Lines as openvpn 2.6 writes them.
  const Case cases[] = {
      {">STATE:1797229948,CONNECTED,SUCCESS,198.19.8.2,198.18.0.1,1194,,\r", Kind::State, "CONNECTED", "SUCCESS"},
      {">STATE:1797229948,WAIT,,,,,,", Kind::State, "WAIT", ""},
      {">STATE:1797229959,EXITING,exit-with-notification,,,,,", Kind::State, "EXITING", "exit-with-notification"},
      {">STATE:1797229948,TCP_CONNECT,,,,,,", Kind::State, "TCP_CONNECT", ""},
      {">STATE:1797229948,connected,,", Kind::Other, "", ""},
      {">STATE:garbage", Kind::Other, "", ""},
      {">HOLD:Waiting for hold release:0", Kind::Hold, "", ""},
      {">PASSWORD:Need 'Auth' username/password", Kind::NeedPassword, "Auth", ""},
      {">PASSWORD:Need 'Private Key' password", Kind::NeedPassword, "Private Key", ""},
      {">PASSWORD:Verification Failed: 'Auth'", Kind::PasswordFailed, "Auth", ""},
      // Cut short: found by fuzzing, it used to throw and end the process.
      {">PASSWORD:Verification Failed:", Kind::PasswordFailed, "", ""},
      {">PASSWORD:Auth-Token:secret", Kind::Other, "", ""},
      {">FATAL:Cannot load CA certificate file [[INLINE]] (no entries were read)", Kind::Fatal,
       "Cannot load CA certificate file [[INLINE]] (no entries were read)", ""},
      {"SUCCESS: hold release succeeded", Kind::Success, "", ""},
      {"ERROR: unknown command [stat], enter 'help' for more options", Kind::Error,
       "unknown command [stat], enter 'help' for more options", ""},
      {"END", Kind::End, "", ""},
      {"OpenVPN STATISTICS", Kind::Other, "", ""},
      {">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info", Kind::Other, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ManagementEvent e = ParseManagementLine(c.line);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.detail, c.detail);
  }
}

TEST(ManagementProtocol, Counters) {
  auto read = ParseManagementLine("TUN/TAP read bytes,18446744073709551615");
  EXPECT_EQ(read.kind, Kind::Counter);
  EXPECT_TRUE(read.tunRead);
  EXPECT_EQ(read.value, 18446744073709551615ull);
  auto write = ParseManagementLine("TUN/TAP write bytes,420\r");
  EXPECT_EQ(write.kind, Kind::Counter);
  EXPECT_FALSE(write.tunRead);
  EXPECT_EQ(write.value, 420u);
  for (const char* other : {"TCP/UDP read bytes,2881", "TUN/TAP read bytes,", "TUN/TAP read bytes,12a",
                            "TUN/TAP read bytes,-1", "TUN/TAP write bytes,99999999999999999999"})
    EXPECT_EQ(ParseManagementLine(other).kind, Kind::Other) << other;
}

TEST(ManagementProtocol, QuotedArguments) {
  EXPECT_EQ(management::QuoteManagementArg("plain"), "\"plain\"");
  EXPECT_EQ(management::QuoteManagementArg("s3cret pass"), "\"s3cret pass\"");
  EXPECT_EQ(management::QuoteManagementArg(R"(a"b\c'd)"), R"("a\"b\\c'd")");
  EXPECT_EQ(management::QuoteManagementArg(""), "\"\"");
}
