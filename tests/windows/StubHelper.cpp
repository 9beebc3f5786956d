// A stand-in helper program for the Windows platform tests: what it does is
// named by SORVANE_STUB (helpers get no arguments).
//   echo     its request back
//   exit3    reads the request, replies nothing, ends with 3
//   flood    reads the request, writes 4 MiB
//   hang     reads the request, then sleeps a minute
//   deaf     reads nothing and sleeps a minute
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/HelperProgram.h"
#include "platform/Io.h"

int main(int argc, char**) {
  if (int status = platform::BeginHelperProgram(argc, "stub-helper"))
    return status;
  const char* mode = std::getenv("SORVANE_STUB");
  const std::string what = mode ? mode : "echo";
  if (what == "deaf") {
    Sleep(60000);
    return 0;
  }
  std::string request;
  if (!platform::ReadToEnd(0, 1 << 20, request))
    return platform::kHelperExitBadRequest;
  if (what == "exit3")
    return 3;
  if (what == "flood")
    return platform::WriteAll(1, std::string(4 << 20, 'x')) ? 0 : 1;
  if (what == "hang") {
    Sleep(60000);
    return 0;
  }
  return platform::WriteAll(1, request) ? 0 : platform::kHelperExitNoReply;
}
