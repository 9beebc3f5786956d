/*
 * Checks the text framing that carries a transfer's request and reply, from single records up to
 * whole messages. A record is a key, a blank, the value's byte count, a colon, the value and a
 * line end, so the value itself needs no escaping. AppendRecord and ParseRecords are tried first
 * on their own. Then filled structs are encoded and decoded again, and last come messages put
 * together by hand that DecodeRequest and DecodeReply must refuse. Records builds most of those,
 * so their framing is right and just their meaning is wrong.
 */
#include <gtest/gtest.h>

#include <string>

#include "TransferWire.h"

using namespace transfer;

namespace {

// Keeps the order of the list, which matters because the decoder wants the version first. A key
// that AppendRecord refuses fails the running test, but the records after it are still added.
std::string Records(std::initializer_list<std::pair<std::string, std::string>> records) {
  std::string out;
  for (const auto& [key, value] : records)
    EXPECT_TRUE(AppendRecord(out, key, value)) << key;
  return out;
}

} // namespace

TEST(TransferWire, RecordsParseOnlyWhenEveryByteIsAccountedFor) {
  struct Case {
    const char* name;
    std::string input;
    bool good;
    size_t count;
  };
  // The value "a b:1\n\0x" has 8 bytes, and with "body 8:" before it and the line end after it the
  // input is 7 + 8 + 1 = 16. That length is given because the literal would otherwise end at its
  // zero byte. In the huge length, 18446744073709551615 is the largest 64-bit number: adding a
  // position to it wraps around, so a bounds check done by addition would let it pass.
  const Case cases[] = {
      {"nothing", "", true, 0},
      {"one", "url 3:abc\n", true, 1},
      {"an empty value", "body 0:\n", true, 1},
      {"a value with the framing's own bytes", std::string("body 8:a b:1\n\0x\n", 16), true, 1},
      {"two", "a 1:x\nb-2 2:yz\n", true, 2},
      {"no line end", "url 3:abc", false, 0},
      {"the wrong last byte", "url 3:abcd", false, 0},
      {"longer than the input", "url 9:abc\n", false, 0},
      {"shorter than the value", "url 2:abc\n", false, 0},
      {"a length with a leading zero", "url 03:abc\n", false, 0},
      {"a signed length", "url +3:abc\n", false, 0},
      {"no length", "url :abc\n", false, 0},
      {"no colon", "url 3abc\n", false, 0},
      {"a length past any input", "url 99999999999999999999:x\n", false, 0},
      {"a huge length", "url 18446744073709551615:x\n", false, 0},
      {"no key", " 3:abc\n", false, 0},
      {"a capital in the key", "Url 3:abc\n", false, 0},
      {"a key of 33 bytes", std::string(33, 'k') + " 1:x\n", false, 0},
      {"trailing bytes", "url 3:abc\nx", false, 0},
      {"a good record, then a cut one", "url 3:abc\nbody 5:ab", false, 0},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by an earlier one can't pass for this one's.
    std::string error;
    auto records = ParseRecords(c.input, &error);
    EXPECT_EQ(records.has_value(), c.good) << c.name;
    if (records)
      EXPECT_EQ(records->size(), c.count) << c.name;
    else
      EXPECT_FALSE(error.empty()) << c.name;
  }
  // The count above would still be right for a value cut at its zero byte or line end, so the
  // bytes are compared too.
  auto records = ParseRecords(std::string_view("body 8:a b:1\n\0x\n", 16));
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)[0].value, std::string_view("a b:1\n\0x", 8));
}

TEST(TransferWire, KeysOutsideTheAlphabetAreNotWritten) {
  std::string out;
  for (const char* key : {"", "a b", "url:", "URL", "a\n"})
    EXPECT_FALSE(AppendRecord(out, key, "x")) << key;
  // A refused key leaves the output as it was; half a record would spoil the framing of what
  // follows.
  EXPECT_EQ(out, "");
}

TEST(TransferWire, RequestsAndRepliesComeBackAsSent) {
  Request request;
  request.operation = Operation::Upload;
  request.url = "https://api.example/bugreport/?a=1&b=\n2";
  request.proxyEnabled = true;
  request.proxyAddress = "[::1]:1080";
  request.proxyType = ProxyType::Socks4;
  request.proxyAuth = true;
  // 17 bytes with a zero in them and the piece " 9:\n", which resembles a record's length.
  // Decoding must go by the byte count and not look for separators.
  request.proxyCredentials = std::string("user:p\0ss 9:\nword", 17);
  request.noProxy = "localhost,.example";
  request.connectSeconds = 3;
  request.stallSeconds = 2;
  // Here and for the redirects a zero is a value of its own and must come back as zero, not be
  // taken for a field left out.
  request.stallBytes = 0;
  request.maxRedirects = 0;
  // 2 to the 40th, which a 32-bit number can't hold.
  request.maxBodyBytes = 1ull << 40;
  request.extraCaFile = "/tmp/a b/ca.pem";
  request.uploadFile = "/tmp/report.zip";
  request.userAgent = "Sorvane LibCurl/1.0";
  auto request2 = DecodeRequest(EncodeRequest(request));
  ASSERT_TRUE(request2);
  EXPECT_EQ(*request2, request);
  for (ProxyType type : {ProxyType::Http, ProxyType::Socks5}) {
    request.proxyType = type;
    request.operation = Operation::Fetch;
    // An optional is compared with a plain Request here: an empty one equals no request, so a
    // failed decode fails the test as well.
    EXPECT_EQ(DecodeRequest(EncodeRequest(request)), request);
  }

  Reply reply;
  reply.ok = false;
  reply.code = 97;
  reply.error = "Proxy handshake error";
  reply.detail = "Can't complete SOCKS5 connection to ::1";
  reply.proxyNotResolved = true;
  reply.bodyLimitHit = true;
  reply.extraCaUnreadable = true;
  // The order of the lines and the empty one in the middle must survive, so an empty trace record
  // is not the same as none.
  reply.trace = {"Trying 127.0.0.1:443...", "", "line 2:with\nframing"};
  reply.body = std::string("\0\1body 3:x\n", 11);
  auto reply2 = DecodeReply(EncodeReply(reply));
  ASSERT_TRUE(reply2);
  EXPECT_EQ(*reply2, reply);
  EXPECT_EQ(DecodeReply(EncodeReply(Reply{})), Reply{});
}

TEST(TransferWire, BrokenRequestsAreRefused) {
  const std::string version = Records({{"version", "1"}});
  const std::string url = Records({{"url", "https://a.example/"}});
  struct Case {
    const char* name;
    std::string input;
  };
  // The url record is repeated with the same value and still refused. 18446744073709551616 is one
  // more than 64 bits hold. In the last case the value alone has kMaxRequestSize bytes, so its key
  // and framing push the request past the limit.
  const Case cases[] = {
      {"nothing", ""},
      {"no URL", version},
      {"an empty URL", version + Records({{"url", ""}})},
      {"no version", url},
      {"the version later", url + version},
      {"another version", Records({{"version", "2"}}) + url},
      {"a key twice", version + url + url},
      {"an unknown key", version + url + Records({{"proxy-password", "x"}})},
      {"an unknown operation", version + url + Records({{"operation", "delete"}})},
      {"an unknown proxy type", version + url + Records({{"proxy-type", "socks6"}})},
      {"a flag that is no flag", version + url + Records({{"proxy", "yes"}})},
      {"a negative number", version + url + Records({{"stall-seconds", "-1"}})},
      {"a number with a blank", version + url + Records({{"max-redirects", " 5"}})},
      {"a number past its bound", version + url + Records({{"stall-bytes", "99999999999"}})},
      {"a body bound past 64 bits", version + url + Records({{"max-body", "18446744073709551616"}})},
      {"framing broken after the URL", version + url + "proxy 1:1"},
      {"larger than any request", version + url + Records({{"user-agent", std::string(kMaxRequestSize, 'a')}})},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(DecodeRequest(c.input, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // Shows that the prefix shared by most cases is good in itself, so they were refused for what
  // was added to it.
  auto minimal = DecodeRequest(version + url);
  ASSERT_TRUE(minimal) << "the rest has defaults";
  EXPECT_EQ(minimal->maxBodyBytes, Request{}.maxBodyBytes);
  EXPECT_FALSE(minimal->proxyEnabled);
}

TEST(TransferWire, BrokenRepliesAreRefused) {
  const std::string version = Records({{"version", "1"}});
  const std::string ok = Records({{"result", "ok"}});
  std::string manyTraces = version + ok;
  // Runs to kMaxTraceLines inclusive, which makes one line more than the limit.
  for (size_t i = 0; i <= kMaxTraceLines; ++i)
    AppendRecord(manyTraces, "trace", "x");
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"no result", version + Records({{"body", "x"}})},
      {"an unknown result", version + Records({{"result", "maybe"}})},
      {"no version", ok},
      {"a body twice", version + ok + Records({{"body", "a"}, {"body", "b"}})},
      {"a code out of range", version + ok + Records({{"code", "10000"}})},
      {"a code that is no number", version + ok + Records({{"code", "7a"}})},
      {"an unknown key", version + ok + Records({{"cookie", "x"}})},
      {"a cut body", version + ok + "body 10:abc"},
      {"too many trace lines", manyTraces},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(DecodeReply(c.input)) << c.name;
}
