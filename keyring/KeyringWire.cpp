/*
 * Turns keyring requests and replies into a text of key and value records and back. Both encoders
 * write the version first. Both decoders pass the text through Fields, which checks it and indexes
 * the records by key, and then translate the operation or status word into its enum value. A text
 * that is refused gives nullopt, with the cause in error if the caller passed one.
 */
#include "KeyringWire.h"

#include <charconv>
#include <map>

#include "TransferWire.h"

namespace keyringwire {

namespace {

constexpr const char* kVersion = "1";

// Returns false so that Fields can report and leave in one statement; the decoders ignore the
// result and return nullopt.
bool Fail(std::string* error, const std::string& text) {
  if (error)
    *error = text;
  return false;
}

// The records after the version, by key; each key at most once.
bool Fields(std::string_view text, std::map<std::string_view, std::string_view>& out, std::string* error) {
  if (text.size() > kMaxMessageSize)
    return Fail(error, "too large");
  std::optional<std::vector<transfer::WireRecord>> records = transfer::ParseRecords(text, error);
  if (!records)
    return false;
  // The version has to be the first record: a text that opens with "status" is refused even if
  // "version" follows. The test for empty comes first because front() needs an element.
  if (records->empty() || records->front().key != "version" || records->front().value != kVersion)
    return Fail(error, "not version 1");
  for (size_t i = 1; i < records->size(); ++i) {
    // emplace doesn't replace an existing key, so a repeat shows up as false. Keys the decoders
    // don't ask for are accepted and ignored.
    if (!out.emplace((*records)[i].key, (*records)[i].value).second)
      return Fail(error, "the record \"" + std::string((*records)[i].key) + "\" twice");
  }
  return true;
}

// A missing record and an empty value both give an empty string, so callers that require a field
// test for empty. The result is a copy and doesn't depend on the text.
std::string Field(const std::map<std::string_view, std::string_view>& fields, std::string_view key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : std::string(it->second);
}

} // namespace

std::string EncodeRequest(const Request& request) {
  std::string out;
  transfer::AppendRecord(out, "version", kVersion);
  // The last branch takes whatever isn't Lookup or Store, so a new operation needs a word here and
  // in DecodeRequest, or it would be sent as "clear".
  const char* operation = request.operation == Operation::Lookup  ? "lookup"
                          : request.operation == Operation::Store ? "store"
                                                                  : "clear";
  transfer::AppendRecord(out, "operation", operation);
  transfer::AppendRecord(out, "application", request.application);
  if (request.operation != Operation::Clear)
    transfer::AppendRecord(out, "user", request.user);
  // An empty secret is still written for a store, unlike in EncodeReply.
  if (request.operation == Operation::Store)
    transfer::AppendRecord(out, "secret", request.secret);
  transfer::AppendRecord(out, "timeout-ms", std::to_string(request.timeoutMs));
  return out;
}

std::optional<Request> DecodeRequest(std::string_view text, std::string* error) {
  std::map<std::string_view, std::string_view> fields;
  if (!Fields(text, fields, error))
    return std::nullopt;
  Request request;
  const std::string operation = Field(fields, "operation");
  if (operation == "lookup")
    request.operation = Operation::Lookup;
  else if (operation == "store")
    request.operation = Operation::Store;
  else if (operation == "clear")
    request.operation = Operation::Clear;
  else {
    Fail(error, "no known operation");
    return std::nullopt;
  }
  request.application = Field(fields, "application");
  request.user = Field(fields, "user");
  request.secret = Field(fields, "secret");
  const std::string timeout = Field(fields, "timeout-ms");
  int value = 0;
  auto [end, problem] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), value);
  // The whole field must be a number: "500ms" stops at the "m" and is refused, as are an empty
  // field and "9999999999", which overflows int.
  if (problem != std::errc() || end != timeout.data() + timeout.size() || value < 1 || value > 600000) {
    Fail(error, "no time-out of 1 to 600000 ms");
    return std::nullopt;
  }
  request.timeoutMs = value;
  // Clear concerns the application as a whole and needs no user. A store with an empty secret
  // passes.
  if (request.application.empty() || (request.operation != Operation::Clear && request.user.empty())) {
    Fail(error, "no application or user");
    return std::nullopt;
  }
  return request;
}

std::string EncodeReply(const platform::KeyringReply& reply) {
  std::string out;
  transfer::AppendRecord(out, "version", kVersion);
  const char* status = reply.status == platform::KeyringStatus::Ok         ? "ok"
                       : reply.status == platform::KeyringStatus::NotFound ? "not-found"
                                                                           : "unavailable";
  transfer::AppendRecord(out, "status", status);
  // Empty fields can be left out because DecodeReply reads a missing record as an empty string.
  if (!reply.secret.empty())
    transfer::AppendRecord(out, "secret", reply.secret);
  if (!reply.reason.empty())
    transfer::AppendRecord(out, "reason", reply.reason);
  return out;
}

std::optional<platform::KeyringReply> DecodeReply(std::string_view text, std::string* error) {
  std::map<std::string_view, std::string_view> fields;
  if (!Fields(text, fields, error))
    return std::nullopt;
  platform::KeyringReply reply;
  const std::string status = Field(fields, "status");
  if (status == "ok")
    reply.status = platform::KeyringStatus::Ok;
  else if (status == "not-found")
    reply.status = platform::KeyringStatus::NotFound;
  else if (status == "unavailable")
    reply.status = platform::KeyringStatus::Unavailable;
  else {
    Fail(error, "no known status");
    return std::nullopt;
  }
  // Neither field is required, whatever the status: an "ok" without a secret decodes with an empty
  // one.
  reply.secret = Field(fields, "secret");
  reply.reason = Field(fields, "reason");
  return reply;
}

} // namespace keyringwire
