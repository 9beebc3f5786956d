// The single sign-on server's replies: the answer to the sign-on request and
// the answer to a session poll, read from the same body.
#include <cstdint>

#include "FuzzFramework.h"
#include "service/SsoLogin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  FetchResult reply;
  reply.body = fuzz::Bytes(data, size);
  reply.size = static_cast<long>(size);

  const SsoLoginReply login = ClassifySsoLoginReply(reply);
  if (login.error.empty()) {
    fuzz::Check(!login.loginUrl.empty() && !login.sessionId.empty(), "a sign-on without error has an address and id");
    fuzz::Check(login.loginUrl.Lower().StartsWith("http"), "only web addresses reach the browser");
  } else {
    fuzz::Check(login.loginUrl.empty() && login.sessionId.empty(), "a failed sign-on opens nothing");
  }

  const SsoSessionCheck check = ClassifySsoSessionReply(reply);
  const bool quiet = check.code == SsoSessionValid || check.code == SsoSessionPending;
  fuzz::Check(quiet == check.message.empty(), "every final state but success has a box to show");
  return 0;
}
