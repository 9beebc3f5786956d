#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the client and its transfer helper (sorvanevpn-transfer) say to each
// other: one request on the helper's standard input, one reply on its
// standard output, each a run of records
//
//   <key> <length>:<length bytes>\n
//
// The key is 1 to 32 of [a-z0-9-], the length a decimal number without
// leading zeros. Nothing is quoted or escaped: the length alone says where a
// value ends, so a value may hold any byte. The first record is always
// "version 1:1". Plain C++ (no framework, no libcurl): both programs and the
// fuzz target build it.
namespace transfer {

inline constexpr const char* kWireVersion = "1";
// The longest request either side takes: a few addresses and paths.
inline constexpr std::size_t kMaxRequestSize = 256 * 1024;
// What a reply may carry besides the body (texts, flags, the trace).
inline constexpr std::size_t kReplyOverhead = 256 * 1024;
// The trace of an upload stops growing here.
inline constexpr std::size_t kMaxTraceLines = 400;
inline constexpr std::size_t kMaxTraceBytes = 128 * 1024;

struct WireRecord {
  std::string_view key;
  std::string_view value;
};

// Appends one record; false (and nothing appended) when the key is not a
// valid key.
bool AppendRecord(std::string& out, std::string_view key, std::string_view value);

// Every record of input, which must end exactly after the last one; nullopt
// with a reason otherwise. The views point into input.
std::optional<std::vector<WireRecord>> ParseRecords(std::string_view input, std::string* error = nullptr);

enum class Operation { Fetch, Upload };
enum class ProxyType { Http, Socks4, Socks5 };

struct Request {
  Operation operation = Operation::Fetch;
  std::string url;
  bool proxyEnabled = false;
  std::string proxyAddress;
  ProxyType proxyType = ProxyType::Http;
  bool proxyAuth = false;
  // "user:password": a secret, only ever on the helper's standard input.
  std::string proxyCredentials;
  std::string noProxy;
  // 0: the helper's own limit.
  std::int64_t connectSeconds = 20;
  std::int64_t stallSeconds = 30;
  std::int64_t stallBytes = 100;
  std::int64_t maxRedirects = 5;
  std::uint64_t maxBodyBytes = 32u << 20;
  // A CA bundle trusted besides the system's; empty for none.
  std::string extraCaFile;
  // Upload only: the file sent as the form field "userfile".
  std::string uploadFile;
  std::string userAgent;

  bool operator==(const Request&) const = default;
};

struct Reply {
  bool ok = false;
  // libcurl's code (0 for success) and its texts: the error's own and the
  // detail of this transfer.
  int code = 0;
  std::string error;
  std::string detail;
  // The proxy host could not be resolved (libcurl may say so as if it were
  // the server's host).
  bool proxyNotResolved = false;
  // The body grew, or was announced, past maxBodyBytes.
  bool bodyLimitHit = false;
  // The extra CA file could not be read; only the system's CAs were trusted.
  bool extraCaUnreadable = false;
  // Upload only: libcurl's informational lines, without their line ends.
  std::vector<std::string> trace;
  std::string body;

  bool operator==(const Reply&) const = default;
};

std::string EncodeRequest(const Request& request);
std::string EncodeReply(const Reply& reply);

// Strict: the version first, every key known and given once (trace lines
// repeat), numbers and flags well formed, the URL present. nullopt with a
// reason otherwise.
std::optional<Request> DecodeRequest(std::string_view input, std::string* error = nullptr);
std::optional<Reply> DecodeReply(std::string_view input, std::string* error = nullptr);

} // namespace transfer
