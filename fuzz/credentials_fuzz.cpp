// The credentials file the client hands the engine. Whatever it accepts is
// sent to openvpn's management interface inside one quoted command line, so
// no accepted value may end that line or the quotes early.
#include <cstdint>
#include <string>

#include "Credentials.h"
#include "FuzzInput.h"
#include "management/ManagementProtocol.h"

namespace {

// The value a quoted management argument stands for; false when the quotes
// end before the argument does.
bool Unquote(const std::string& quoted, std::string& value) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    return false;
  value.clear();
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '"')
      return false;
    if (quoted[i] == '\\') {
      if (++i + 1 >= quoted.size())
        return false;
    }
    value += quoted[i];
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::Credentials credentials;
  std::string error;
  if (!engine::ParseCredentials(fuzz::Bytes(data, size), &credentials, &error)) {
    fuzz::Check(!error.empty(), "a refused file says why");
    return 0;
  }
  fuzz::Check(!credentials.user.empty(), "an accepted file names a user");
  for (const std::string* value : {&credentials.user, &credentials.password}) {
    const std::string quoted = management::QuoteManagementArg(*value);
    fuzz::Check(quoted.find_first_of("\r\n") == std::string::npos, "a quoted value stays on its command line");
    std::string back;
    fuzz::Check(Unquote(quoted, back) && back == *value, "a quoted value is read back as it was");
  }
  return 0;
}
