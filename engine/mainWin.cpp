#include <string>
#include <vector>

#include "Engine.h"
#include "platform/win/WinText.h"

// The client starts the engine with a console of its own that is never
// shown; the arguments come as UTF-16 and go on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(platform::win::Narrow(argv[i]));
  return engine::RunEngine(args);
}
