// sorvanevpn-keyring: one call of the desktop's keyring for the client, so
// that the client itself never loads libsecret and libgcrypt. The client
// starts it per call, writes one request to its standard input and reads one
// reply from its standard output (see KeyringWire.h). The request and the
// reply are the only places a password travels; nothing here logs or echoes
// one.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "KeyringWire.h"
#include "platform/HelperProgram.h"
#include "platform/Io.h"
#include "platform/Keyring.h"

namespace {

void Wipe(std::string& text) {
  std::memset(text.data(), 0, text.size());
  text.clear();
}

} // namespace

int main(int argc, char**) {
  if (int status = platform::BeginHelperProgram(argc, "sorvanevpn-keyring"))
    return status;
  std::string text;
  const bool read = platform::ReadToEnd(STDIN_FILENO, keyringwire::kMaxMessageSize, text);
  std::string reason;
  std::optional<keyringwire::Request> request =
      read ? keyringwire::DecodeRequest(text, &reason) : std::nullopt;
  Wipe(text);
  if (!request) {
    std::fprintf(stderr, "sorvanevpn-keyring: a broken request: %s\n", read ? reason.c_str() : "too large");
    return platform::kHelperExitBadRequest;
  }
  auto keyring = platform::MakeSecretServiceKeyring(request->application, request->timeoutMs);
  platform::KeyringReply reply;
  switch (request->operation) {
  case keyringwire::Operation::Lookup:
    reply = keyring->Lookup(request->user);
    break;
  case keyringwire::Operation::Store:
    reply = keyring->Store(request->user, request->secret);
    break;
  case keyringwire::Operation::Clear:
    reply = keyring->Clear();
    break;
  }
  Wipe(request->secret);
  std::string out = keyringwire::EncodeReply(reply);
  Wipe(reply.secret);
  const bool written = platform::WriteAll(STDOUT_FILENO, out);
  Wipe(out);
  return written ? 0 : platform::kHelperExitNoReply;
}
