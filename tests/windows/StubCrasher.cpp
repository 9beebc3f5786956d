// Crashes on purpose with the crash handlers installed, for the Windows
// crash dump test: stub-crasher DUMP LOG MARKER MODE, where MODE is
// "access-violation", "abort" or "invalid-parameter" (logged, the program
// goes on and ends with 4; wine's C runtime does not call the handler, a
// Windows run does). The shutdown hook writes MARKER and ends the process
// with 7.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

#include "platform/CrashDump.h"

namespace {

const wchar_t* g_marker = nullptr;

void Shutdown(const char* result) {
  if (FILE* file = _wfopen(g_marker, L"wb")) {
    std::fputs(result, file);
    std::fclose(file);
  }
  ExitProcess(7);
}

int Status() {
  return 9;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5)
    return 2;
  g_marker = argv[3];
  char dump[1024];
  WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, dump, sizeof dump, nullptr, nullptr);
  platform::SetCrashDumpPath(dump);
  platform::SetCrashDumpHeader("SorvaneVPN crash test\n");
  const int log = _wopen(argv[2], _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  platform::SetCrashLogDescriptor(log);
  platform::CrashHooks hooks;
  hooks.shutdown = Shutdown;
  hooks.exitStatus = Status;
  if (!platform::InstallFatalSignalHandlers(hooks))
    return 3;
  const std::wstring mode = argv[4];
  if (mode == L"access-violation") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (mode == L"abort") {
    std::abort();
  } else if (mode == L"invalid-parameter") {
    // The C runtime refuses a zero-sized destination through its parameter
    // handler.
    char target[1];
    volatile size_t none = 0;
    strcpy_s(target, none, "x");
  }
  return 4;
}
