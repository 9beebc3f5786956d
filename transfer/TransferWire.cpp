/*
 * Turns transfer requests and replies into a sequence of length-prefixed records and back. The
 * encoders write a version record first and then one record per field through AppendRecord.
 * Decoding runs in layers: ParseRecords splits the input, DecodeRecords checks the version and
 * repeated keys, and a handler in DecodeRequest or DecodeReply fills the matching field. Parsed
 * records are views into the input, so it must stay alive and unchanged until decoding ends. A
 * failure at any layer rejects the whole message and sets the error text if the caller asked for
 * it.
 */
#include "TransferWire.h"

#include <set>

namespace transfer {

namespace {

constexpr std::size_t kMaxKey = 32;

// A key can't hold a space, so the first space after a record's start ends its key. AppendRecord
// and ParseRecords share this check, so a key that can be written can also be read.
bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey)
    return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return true;
}

// Returns false so that a bool function can report and leave in one statement; functions returning
// an optional call it and then return nullopt. A null error means the caller doesn't want the
// reason.
bool Fail(std::string* error, const std::string& reason) {
  if (error)
    *error = reason;
  return false;
}

// A decimal number from 0 to max, no sign, no leading zeros.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
  // The largest 64-bit value has 20 digits. Refusing leading zeros leaves one spelling for each
  // number.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value can't overflow even when max is UINT64_MAX. With max
    // 9999, 999 followed by 9 passes, as (9999 - 9) / 10 is 999, while 1000 followed by 0 is
    // refused.
    if (value > (max - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<bool> ParseFlag(std::string_view text) {
  if (text == "1")
    return true;
  if (text == "0")
    return false;
  return std::nullopt;
}

void AppendFlag(std::string& out, std::string_view key, bool value) {
  AppendRecord(out, key, value ? "1" : "0");
}

void AppendNumber(std::string& out, std::string_view key, std::uint64_t value) {
  AppendRecord(out, key, std::to_string(value));
}

const char* OperationName(Operation operation) {
  return operation == Operation::Upload ? "upload" : "fetch";
}

// The names must match those DecodeRequest compares with. Http leaves the switch and shares the
// final return, so a value outside the enum is also sent as "http".
const char* ProxyTypeName(ProxyType type) {
  switch (type) {
  case ProxyType::Socks4:
    return "socks4";
  case ProxyType::Socks5:
    return "socks5";
  case ProxyType::Http:
    break;
  }
  return "http";
}

// The records after the version, each key once unless it may repeat; the
// handler says whether the record is known and well formed.
template <typename Handler>
bool DecodeRecords(std::string_view input, std::string* error, std::string_view repeatable, Handler handle) {
  std::optional<std::vector<WireRecord>> records = ParseRecords(input, error);
  if (!records)
    return false;
  // Empty input parses into no records and is refused here.
  if (records->empty() || records->front().key != "version")
    return Fail(error, "the version does not come first");
  if (records->front().value != kWireVersion)
    return Fail(error, "version " + std::string(records->front().value) + " is not known");
  // Holds views of the keys, which stay valid because they point into input and not into the
  // records.
  std::set<std::string_view> seen;
  // Starts after the version. A second version record isn't in seen, but the handlers don't know
  // that key and refuse it.
  for (std::size_t i = 1; i < records->size(); ++i) {
    const WireRecord& record = (*records)[i];
    // The repeatable key skips the set altogether; how many of them are acceptable is left to the
    // handler.
    if (record.key != repeatable && !seen.insert(record.key).second)
      return Fail(error, "\"" + std::string(record.key) + "\" is given twice");
    if (!handle(record))
      return Fail(error, "\"" + std::string(record.key) + "\" is not known or not well formed");
  }
  return true;
}

// Also the bound for stall-bytes and max-redirects, not just for seconds. At 2^30 it fits a 32-bit
// long, the type the transfer code casts these fields to.
constexpr std::uint64_t kMaxSeconds = 1u << 30;

} // namespace

// Writes key, space, length in bytes, colon, value and line end: "proxy" with "1" becomes "proxy
// 1:1" and a line end. The value needs no escaping, as the reader goes by its length and it may
// hold colons, line ends or zero bytes. With an invalid key, out is left unchanged.
bool AppendRecord(std::string& out, std::string_view key, std::string_view value) {
  if (!ValidKey(key))
    return false;
  // The extra 24 bytes cover the space, colon, line end and a length of up to 20 digits.
  out.reserve(out.size() + key.size() + value.size() + 24);
  out.append(key);
  out += ' ';
  out += std::to_string(value.size());
  out += ':';
  out.append(value);
  out += '\n';
  return true;
}

// Walks the input from record to record and gives up at the first malformed one, naming the byte
// where that record starts. Empty input gives an empty list, not an error.
std::optional<std::vector<WireRecord>> ParseRecords(std::string_view input, std::string* error) {
  std::vector<WireRecord> records;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t space = input.find(' ', at);
    // A space found far ahead, in a later record or a value, does no harm: the text up to it then
    // fails as a key.
    if (space == std::string_view::npos || !ValidKey(input.substr(at, space - at))) {
      Fail(error, "a record without a valid key at byte " + std::to_string(at));
      return std::nullopt;
    }
    std::size_t colon = input.find(':', space + 1);
    std::optional<std::uint64_t> length;
    // Everything between the space and the colon must be digits, so a colon that belongs to later
    // text is refused too.
    if (colon != std::string_view::npos)
      length = ParseNumber(input.substr(space + 1, colon - space - 1), input.size());
    if (!length) {
      Fail(error, "a record without a valid length at byte " + std::to_string(at));
      return std::nullopt;
    }
    std::size_t start = colon + 1;
    // The value and its line end must both be there.
    if (*length >= input.size() - start || input[start + *length] != '\n') {
      Fail(error, "a record cut short or not ended at byte " + std::to_string(at));
      return std::nullopt;
    }
    records.push_back({input.substr(at, space - at), input.substr(start, *length)});
    at = start + *length + 1;
  }
  return records;
}

std::string EncodeRequest(const Request& request) {
  std::string out;
  AppendRecord(out, "version", kWireVersion);
  AppendRecord(out, "operation", OperationName(request.operation));
  AppendRecord(out, "url", request.url);
  AppendFlag(out, "proxy", request.proxyEnabled);
  AppendRecord(out, "proxy-address", request.proxyAddress);
  AppendRecord(out, "proxy-type", ProxyTypeName(request.proxyType));
  AppendFlag(out, "proxy-auth", request.proxyAuth);
  AppendRecord(out, "proxy-credentials", request.proxyCredentials);
  AppendRecord(out, "no-proxy", request.noProxy);
  // The signed fields must lie between 0 and kMaxSeconds: a negative one turns into a huge
  // unsigned number, which DecodeRequest refuses.
  AppendNumber(out, "connect-seconds", static_cast<std::uint64_t>(request.connectSeconds));
  AppendNumber(out, "stall-seconds", static_cast<std::uint64_t>(request.stallSeconds));
  AppendNumber(out, "stall-bytes", static_cast<std::uint64_t>(request.stallBytes));
  AppendNumber(out, "max-redirects", static_cast<std::uint64_t>(request.maxRedirects));
  AppendNumber(out, "max-body", request.maxBodyBytes);
  AppendRecord(out, "extra-ca-file", request.extraCaFile);
  AppendRecord(out, "upload-file", request.uploadFile);
  AppendRecord(out, "user-agent", request.userAgent);
  return out;
}

// Only the version and a non-empty url are required; a field whose record is absent keeps the
// default of Request. Records after the version may come in any order.
std::optional<Request> DecodeRequest(std::string_view input, std::string* error) {
  if (input.size() > kMaxRequestSize) {
    Fail(error, "the request is too large");
    return std::nullopt;
  }
  Request request;
  bool haveUrl = false;
  // Leaves the field alone when the text is bad and returns false, which makes DecodeRecords
  // refuse the message.
  auto setNumber = [](std::string_view text, std::int64_t& field) {
    std::optional<std::uint64_t> value = ParseNumber(text, kMaxSeconds);
    if (value)
      field = static_cast<std::int64_t>(*value);
    return value.has_value();
  };
  auto setFlag = [](std::string_view text, bool& field) {
    std::optional<bool> value = ParseFlag(text);
    if (value)
      field = *value;
    return value.has_value();
  };
  bool decoded = DecodeRecords(input, error, "", [&](const WireRecord& r) {
    if (r.key == "operation") {
      if (r.value != "fetch" && r.value != "upload")
        return false;
      request.operation = r.value == "upload" ? Operation::Upload : Operation::Fetch;
    } else if (r.key == "url") {
      request.url = r.value;
      // An empty url record is well formed but counts as no URL, so it fails after the loop.
      haveUrl = !r.value.empty();
    } else if (r.key == "proxy") {
      return setFlag(r.value, request.proxyEnabled);
    } else if (r.key == "proxy-address") {
      request.proxyAddress = r.value;
    } else if (r.key == "proxy-type") {
      if (r.value == "http")
        request.proxyType = ProxyType::Http;
      else if (r.value == "socks4")
        request.proxyType = ProxyType::Socks4;
      else if (r.value == "socks5")
        request.proxyType = ProxyType::Socks5;
      else
        return false;
    } else if (r.key == "proxy-auth") {
      return setFlag(r.value, request.proxyAuth);
    } else if (r.key == "proxy-credentials") {
      request.proxyCredentials = r.value;
    } else if (r.key == "no-proxy") {
      request.noProxy = r.value;
    } else if (r.key == "connect-seconds") {
      return setNumber(r.value, request.connectSeconds);
    } else if (r.key == "stall-seconds") {
      return setNumber(r.value, request.stallSeconds);
    } else if (r.key == "stall-bytes") {
      return setNumber(r.value, request.stallBytes);
    } else if (r.key == "max-redirects") {
      return setNumber(r.value, request.maxRedirects);
    } else if (r.key == "max-body") {
      std::optional<std::uint64_t> value = ParseNumber(r.value, UINT64_MAX);
      if (!value)
        return false;
      request.maxBodyBytes = *value;
    } else if (r.key == "extra-ca-file") {
      request.extraCaFile = r.value;
    } else if (r.key == "upload-file") {
      request.uploadFile = r.value;
    } else if (r.key == "user-agent") {
      request.userAgent = r.value;
    } else {
      return false;
    }
    return true;
  });
  if (!decoded)
    return std::nullopt;
  if (!haveUrl) {
    Fail(error, "no URL");
    return std::nullopt;
  }
  return request;
}

// The trace is written as one record per line, in order, and the body goes last.
std::string EncodeReply(const Reply& reply) {
  std::string out;
  out.reserve(reply.body.size() + 512);
  AppendRecord(out, "version", kWireVersion);
  AppendRecord(out, "result", reply.ok ? "ok" : "failed");
  // A negative code is sent as 0, since the format has no sign.
  AppendNumber(out, "code", static_cast<std::uint64_t>(reply.code < 0 ? 0 : reply.code));
  AppendRecord(out, "error", reply.error);
  AppendRecord(out, "detail", reply.detail);
  AppendFlag(out, "proxy-not-resolved", reply.proxyNotResolved);
  AppendFlag(out, "body-limit", reply.bodyLimitHit);
  AppendFlag(out, "extra-ca-unreadable", reply.extraCaUnreadable);
  for (const std::string& line : reply.trace)
    AppendRecord(out, "trace", line);
  AppendRecord(out, "body", reply.body);
  return out;
}

std::optional<Reply> DecodeReply(std::string_view input, std::string* error) {
  Reply reply;
  bool haveResult = false;
  auto setFlag = [](std::string_view text, bool& field) {
    std::optional<bool> value = ParseFlag(text);
    if (value)
      field = *value;
    return value.has_value();
  };
  // "trace" is the one key that may repeat; a second "body" or "result" is refused.
  bool decoded = DecodeRecords(input, error, "trace", [&](const WireRecord& r) {
    if (r.key == "result") {
      if (r.value != "ok" && r.value != "failed")
        return false;
      reply.ok = r.value == "ok";
      haveResult = true;
    } else if (r.key == "code") {
      // Codes above 9999 make the whole reply invalid.
      std::optional<std::uint64_t> value = ParseNumber(r.value, 9999);
      if (!value)
        return false;
      reply.code = static_cast<int>(*value);
    } else if (r.key == "error") {
      reply.error = r.value;
    } else if (r.key == "detail") {
      reply.detail = r.value;
    } else if (r.key == "proxy-not-resolved") {
      return setFlag(r.value, reply.proxyNotResolved);
    } else if (r.key == "body-limit") {
      return setFlag(r.value, reply.bodyLimitHit);
    } else if (r.key == "extra-ca-unreadable") {
      return setFlag(r.value, reply.extraCaUnreadable);
    } else if (r.key == "trace") {
      // Repeats bypass the duplicate check, so this bounds the list. One line over the limit
      // rejects the reply and doesn't just drop the line.
      if (reply.trace.size() >= kMaxTraceLines)
        return false;
      reply.trace.emplace_back(r.value);
    } else if (r.key == "body") {
      reply.body = r.value;
    } else {
      return false;
    }
    return true;
  });
  if (!decoded)
    return std::nullopt;
  // Without a result record, ok would hold only its default, so the reply can't be taken as either
  // success or failure.
  if (!haveResult) {
    Fail(error, "no result");
    return std::nullopt;
  }
  return reply;
}

} // namespace transfer
