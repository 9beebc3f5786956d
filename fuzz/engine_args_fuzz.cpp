// The engine's command line: the input holds one argument a line (a NUL
// byte ends an argument too, as it would in a real argument vector).
#include <cstdint>
#include <string>
#include <vector>

#include "EngineOptions.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzz::Split(fuzz::Bytes(data, size), '\n');
  // Assigning from c_str() cuts each argument at its first NUL: the bytes "ab\0cd" become "ab".
  for (std::string& arg : args)
    arg = arg.c_str();
  // Split returns one more piece than there are newlines, so "a\nb\n" gives "a", "b" and an empty
  // piece, which is dropped here; empty input becomes no arguments at all. Just one piece goes, so
  // "a\n\n" still passes an empty last argument.
  if (!args.empty() && args.back().empty())
    args.pop_back();

  const engine::ParseResult result = engine::ParseEngineArgs(args);
  if (result.ok) {
    const engine::EngineOptions& o = result.options;
    fuzz::Check(result.error.empty(), "an accepted line has no error");
    fuzz::Check(!o.logPath.empty() && !o.configPath.empty() && !o.credentialsPath.empty() && !o.statusPath.empty(),
                "every file of an accepted line is named");
    fuzz::Check(engine::IsValidHost(o.remoteHost), "the remote is a host name or address");
    fuzz::Check(o.remotePort >= 1 && o.remotePort <= 65535, "the port is a port");
    fuzz::Check(o.statusInterval >= 1 && o.statusInterval <= 3600, "the status interval is bounded");
    // The proxy is optional, so its host and port are checked only when the line named one.
    if (o.socksProxy)
      fuzz::Check(engine::IsValidHost(o.socksProxy->first) && o.socksProxy->second >= 1, "the SOCKS proxy is usable");
  } else {
    fuzz::Check(!result.error.empty(), "a refused line says why");
    fuzz::Check(result.error.find('\n') == std::string::npos, "the reason is one line of the log");
  }
  return 0;
}
