/*
 * Carries out keyring operations by starting a helper program for each call. Lookup, Store and
 * Clear build a request with Make and hand it to Run, which encodes it, gives it to the helper and
 * decodes what comes back. A failed run or an unreadable reply is returned as a reply with a
 * reason. Between calls the object holds just the application name and the time-out.
 */
#include "HelperKeyring.h"

#include <algorithm>

#include "KeyringWire.h"
#include "platform/HelperProgram.h"

namespace {

constexpr const char* kHelperName = "sorvanevpn-keyring";
constexpr const char* kHelperVariable = "SORVANEVPN_KEYRING_HELPER";
// Starting the helper and its libraries, over the keyring's own time-out.
constexpr int kStartAllowanceMs = 5000;

// Overwrites before clearing, since clear() alone resets the length and leaves the characters in
// the buffer.
void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

class HelperKeyring : public platform::Keyring {
public:
  HelperKeyring(std::string application, int timeoutMs)
      : m_application(std::move(application)), m_timeoutMs(timeoutMs) {}

  platform::KeyringReply Lookup(const std::string& user) override {
    keyringwire::Request request = Make(keyringwire::Operation::Lookup);
    request.user = user;
    return Run(request);
  }

  platform::KeyringReply Store(const std::string& user, const std::string& secret) override {
    keyringwire::Request request = Make(keyringwire::Operation::Store);
    request.user = user;
    request.secret = secret;
    platform::KeyringReply reply = Run(request);
    // The reply is held in a variable so that this copy of the secret can be wiped before
    // returning; the caller's own string is untouched.
    Wipe(request.secret);
    return reply;
  }

  platform::KeyringReply Clear() override { return Run(Make(keyringwire::Operation::Clear)); }

private:
  keyringwire::Request Make(keyringwire::Operation operation) const {
    keyringwire::Request request;
    request.operation = operation;
    request.application = m_application;
    request.timeoutMs = m_timeoutMs;
    return request;
  }

  // On failure just the reason is set, so the caller sees the status a new KeyringReply starts
  // with.
  platform::KeyringReply Run(const keyringwire::Request& request) const {
    const std::string path = platform::HelperPath(kHelperName, kHelperVariable);
    std::string text = keyringwire::EncodeRequest(request);
    platform::HelperRun run =
        platform::RunHelperProgram(path, text, keyringwire::kMaxMessageSize, m_timeoutMs + kStartAllowanceMs);
    platform::KeyringReply reply;
    if (run.outcome != platform::HelperRun::Outcome::Replied) {
      reply.reason = "the keyring helper " + path + ": " +
                     (run.outcome == platform::HelperRun::Outcome::TooLarge ? "a reply too large" : run.detail);
      return reply;
    }
    std::string problem;
    std::optional<platform::KeyringReply> decoded = keyringwire::DecodeReply(run.output, &problem);
    // Wiped before the result is looked at, so a broken reply is cleared too. The decoded reply
    // has its own copy of the secret.
    Wipe(run.output);
    if (!decoded) {
      reply.reason = "the keyring helper " + path + ": a broken reply: " + problem;
      return reply;
    }
    return std::move(*decoded);
  }

  std::string m_application;
  int m_timeoutMs;
};

} // namespace

std::unique_ptr<platform::Keyring> MakeHelperKeyring(const std::string& application, int timeoutMs) {
  return std::make_unique<HelperKeyring>(application, timeoutMs);
}
