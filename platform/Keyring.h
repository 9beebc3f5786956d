#pragma once

#include <memory>
#include <string>

// The desktop's keyring: the freedesktop Secret Service on the session bus
// (gnome-keyring, KWallet, KeePassXC), holding one password per user name of
// an application. Every call blocks for at most the timeout the keyring was
// made with and never asks the user anything: a locked keyring, or none set
// up yet, counts as unavailable.
namespace platform {

enum class KeyringStatus {
  Ok,
  NotFound,    // a lookup found no password for the user
  Unavailable, // no session bus, nothing answering in time, or locked
};

struct KeyringReply {
  KeyringStatus status = KeyringStatus::Unavailable;
  // Lookup: the password when Ok.
  std::string secret;
  // Unavailable: why, for the log (never holds a secret).
  std::string reason;
};

class Keyring {
public:
  virtual ~Keyring() = default;
  // The password stored for user.
  virtual KeyringReply Lookup(const std::string& user) = 0;
  // Stores secret as the password of user, replacing the one stored before.
  virtual KeyringReply Store(const std::string& user, const std::string& secret) = 0;
  // Deletes the passwords of every user of the application; Ok also when
  // there were none.
  virtual KeyringReply Clear() = 0;
};

// The Secret Service on the session bus of the environment
// (DBUS_SESSION_BUS_ADDRESS, else the bus in XDG_RUNTIME_DIR; the first call
// of the process decides). Its items carry the attributes "application"
// (application) and "user" (the user name), and land in the keyring the
// desktop uses by default.
std::unique_ptr<Keyring> MakeSecretServiceKeyring(const std::string& application, int timeoutMs);

#ifdef _WIN32
// Windows: the Credential Manager of the user's logon session, one generic
// credential "<application>/<user>" a user, kept on this machine.
std::unique_ptr<Keyring> MakeCredentialManagerKeyring(const std::string& application);
#endif

} // namespace platform
