/*
 * Keeps passwords as generic credentials, reached through the Keyring interface. Lookup and Store
 * name a credential through Target and Clear lists by the same "<application>/" prefix, so a
 * change to one form must be made in the other. Each call answers with a KeyringReply: a failure
 * leaves the status as constructed and puts the cause in the reason, but a credential that isn't
 * there gets NotFound from Lookup and Ok from Clear.
 */
#include "platform/Keyring.h"

#include <windows.h>

#include <wincred.h>

#include "platform/win/WinText.h"

// The Credential Manager of the user's logon session: one generic
// credential a user name, its target "<application>/<user>", kept on this
// machine only (not roamed). Calls neither block nor ask the user anything.
namespace platform {

namespace {

class CredentialManagerKeyring : public Keyring {
public:
  explicit CredentialManagerKeyring(std::string application) : m_application(std::move(application)) {}

  KeyringReply Lookup(const std::string& user) override {
    KeyringReply reply;
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(Target(user).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NOT_FOUND)
        reply.status = KeyringStatus::NotFound;
      else
        reply.reason = "the Credential Manager can't be read: " + win::ErrorText(error);
      return reply;
    }
    reply.status = KeyringStatus::Ok;
    // The blob has no terminator, so its size gives the length. The system's buffer is wiped
    // before CredFree, or the secret would stay behind in freed memory.
    reply.secret.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return reply;
  }

  KeyringReply Store(const std::string& user, const std::string& secret) override {
    KeyringReply reply;
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      reply.reason = "the password is too long for the Credential Manager";
      return reply;
    }
    std::wstring target = Target(user);
    std::wstring name = win::Wide(user);
    // CREDENTIALW takes pointers to non-const data, hence the local copies. This one holds the
    // secret and is wiped below whether or not the write succeeds.
    std::string blob = secret;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL written = CredWriteW(&credential, 0);
    // Taken at once, since a later call could replace the thread's last error; it means something
    // only when the write failed.
    const DWORD error = GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (written)
      reply.status = KeyringStatus::Ok;
    else
      reply.reason = "the Credential Manager can't be written: " + win::ErrorText(error);
    return reply;
  }

  KeyringReply Clear() override {
    KeyringReply reply;
    DWORD count = 0;
    PCREDENTIALW* credentials = nullptr;
    const std::wstring filter = win::Wide(m_application) + L"/*";
    if (!CredEnumerateW(filter.c_str(), 0, &count, &credentials)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NOT_FOUND)
        reply.status = KeyringStatus::Ok;
      else
        reply.reason = "the Credential Manager can't be listed: " + win::ErrorText(error);
      return reply;
    }
    bool ok = true;
    // A failed deletion doesn't end the loop, so the other credentials are still removed. One that
    // vanished after the listing counts as removed.
    for (DWORD i = 0; i < count; ++i) {
      if (credentials[i]->Type == CRED_TYPE_GENERIC && !CredDeleteW(credentials[i]->TargetName, CRED_TYPE_GENERIC, 0) &&
          GetLastError() != ERROR_NOT_FOUND)
        ok = false;
    }
    // The array and its credentials are one block, freed by one call.
    CredFree(credentials);
    if (ok)
      reply.status = KeyringStatus::Ok;
    else
      reply.reason = "a password can't be removed from the Credential Manager";
    return reply;
  }

private:
  std::wstring Target(const std::string& user) const { return win::Wide(m_application + "/" + user); }

  std::string m_application;
};

} // namespace

std::unique_ptr<Keyring> MakeCredentialManagerKeyring(const std::string& application) {
  return std::make_unique<CredentialManagerKeyring>(application);
}

} // namespace platform
