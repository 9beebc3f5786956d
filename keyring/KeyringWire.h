#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Keyring.h"

// What the client and its keyring helper (sorvanevpn-keyring) say to each
// other: one request on the helper's standard input, one reply on its
// standard output, in the records of the transfer helper's wire
// (TransferWire.h). The first record is always "version 1:1". Secrets (the
// password to store, the one found) travel only here.
namespace keyringwire {

inline constexpr std::size_t kMaxMessageSize = 64 * 1024;

enum class Operation { Lookup, Store, Clear };

struct Request {
  Operation operation = Operation::Lookup;
  std::string application;
  // Lookup and Store.
  std::string user;
  // Store.
  std::string secret;
  int timeoutMs = 3000;
};

std::string EncodeRequest(const Request& request);
std::optional<Request> DecodeRequest(std::string_view text, std::string* error = nullptr);

std::string EncodeReply(const platform::KeyringReply& reply);
std::optional<platform::KeyringReply> DecodeReply(std::string_view text, std::string* error = nullptr);

} // namespace keyringwire
