#pragma once

#include <memory>
#include <string>

#include "platform/Keyring.h"

// The desktop's keyring through the helper program sorvanevpn-keyring,
// started per call beside the executable (SORVANEVPN_KEYRING_HELPER names
// another): the same Secret Service keyring as MakeSecretServiceKeyring,
// without the client ever loading libsecret and libgcrypt (about 1 MiB it
// would keep for a password it reads at start and at a sign-in). A helper
// that can't be started, ends without a proper reply or takes more than the
// timeout and 5 seconds counts as an unavailable keyring.
std::unique_ptr<platform::Keyring> MakeHelperKeyring(const std::string& application, int timeoutMs);
