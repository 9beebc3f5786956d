#include "platform/CrashDump.h"

#include <windows.h>

#include <dbghelp.h>
#include <sddl.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <io.h>
#include <string>

#include "platform/common/SignalSafeText.h"
#include "platform/win/Security.h"
#include "platform/win/WinText.h"

// The Windows crash path: an unhandled exception (and abort(), and an
// invalid parameter to the C runtime) writes a minidump with DbgHelp's
// MiniDumpWriteDump, owner-only, to the dump path; the result line goes to
// the log's descriptor; a thread made at installation runs the program's
// shutdown while the crashed thread waits.
namespace platform {
namespace {

using detail::Append;
using detail::AppendUnsigned;
using detail::Length;

// How long the crashed thread waits for the shutdown to end the process.
constexpr DWORD kShutdownWaitMs = 30000;
constexpr int kFailedExitCode = 251;
// Left for the handler when a thread's stack overflows.
constexpr ULONG kStackGuarantee = 64 * 1024;
// The exception code of an abort or an invalid parameter in the dump.
constexpr DWORD kAbortCode = 0xE0000001;

std::atomic<bool> g_inCrash{false};
std::atomic<int> g_logFd{-1};
std::atomic<void (*)(const char*)> g_shutdown{nullptr};
std::atomic<int (*)()> g_exitStatus{nullptr};
HANDLE g_wake = nullptr;
wchar_t g_dumpPath[4096];
char g_header[1024];
char g_result[256];
// The dump file's owner-only descriptor, made before any crash.
PSECURITY_DESCRIPTOR g_fileSecurity = nullptr;
bool g_installed = false;

int ExitCode() {
  int (*status)() = g_exitStatus.load();
  return status ? (status() & 0xff) : kFailedExitCode;
}

// "1700000000 (0000000000000001): " as the logger writes it.
void AppendLinePrefix(char* buffer, size_t size) {
  AppendUnsigned(buffer, size, static_cast<uint64_t>(time(nullptr)));
  Append(buffer, size, " (");
  AppendUnsigned(buffer, size, GetCurrentThreadId(), 16, 16);
  Append(buffer, size, "): ");
}

void WriteDump(EXCEPTION_POINTERS* exception, char* result, size_t size) {
  result[0] = '\0';
  if (g_dumpPath[0] == L'\0') {
    Append(result, size, "Can't create dump file: Error ");
    AppendUnsigned(result, size, ERROR_FILE_NOT_FOUND);
    return;
  }
  // Made anew: a file or link planted there is replaced, not followed.
  DeleteFileW(g_dumpPath);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), g_fileSecurity, FALSE};
  HANDLE file = CreateFileW(g_dumpPath, GENERIC_WRITE, 0, g_fileSecurity ? &security : nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Append(result, size, "Can't create dump file: Error ");
    AppendUnsigned(result, size, GetLastError());
    return;
  }
  MINIDUMP_EXCEPTION_INFORMATION info{};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = exception;
  info.ClientPointers = FALSE;
  // The header (version, build) as the dump's comment.
  MINIDUMP_USER_STREAM comment{CommentStreamA, static_cast<ULONG>(Length(g_header) + 1), g_header};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &comment};
  const BOOL written =
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                        static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithIndirectlyReferencedMemory),
                        exception ? &info : nullptr, &streams, nullptr);
  const DWORD error = written ? 0 : GetLastError();
  const BOOL flushed = FlushFileBuffers(file);
  CloseHandle(file);
  if (!written || !flushed) {
    Append(result, size, "Failed to save dump file: Error ");
    AppendUnsigned(result, size, error ? error : GetLastError());
  } else {
    Append(result, size, "Correctly saved memory dump file");
  }
}

[[noreturn]] void HandleCrash(EXCEPTION_POINTERS* exception) {
  if (g_inCrash.exchange(true)) {
    WriteCrashLog("Recursive crash handler called. Bailing out");
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(ExitCode()));
  }
  WriteDump(exception, g_result, sizeof g_result);
  char line[512] = "";
  AppendLinePrefix(line, sizeof line);
  Append(line, sizeof line, "********* Memory dump result: ");
  Append(line, sizeof line, g_result);
  Append(line, sizeof line, "\n");
  WriteCrashLog(line);
  if (g_wake && g_shutdown.load() && SetEvent(g_wake)) {
    // The crash thread runs the shutdown and ends the process.
    Sleep(kShutdownWaitMs);
    line[0] = '\0';
    AppendLinePrefix(line, sizeof line);
    Append(line, sizeof line, "The shutdown after the crash did not finish; ending now.\n");
    WriteCrashLog(line);
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(ExitCode()));
  for (;;) {
  }
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  HandleCrash(exception);
}

// abort() and a failed assert() raise SIGABRT; the C runtime's checks of
// its arguments call this. Both are crashes with no exception record: one is
// made from the calling thread's context, so that the dump shows it.
void RaiseForDump() {
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = kAbortCode;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  HandleCrash(&pointers);
}

void OnAbort(int) {
  RaiseForDump();
}

// A wide text of the runtime as UTF-8 into out (bounded); "(null)" for none,
// which is what the release runtime passes.
void Utf8Of(const wchar_t* text, char* out, int size) {
  if (!text) {
    lstrcpynA(out, "(null)", size);
    return;
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr);
  if (n <= 0)
    lstrcpynA(out, "?", size);
  out[size - 1] = '\0';
}

// A runtime function was handed a parameter it refuses: said in the log,
// then back to the function, which fails with its error code. Nothing has
// crashed, so the process goes on.
void OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned line,
                        uintptr_t) {
  char functionText[256], fileText[512], expressionText[512], text[1400];
  Utf8Of(function, functionText, sizeof functionText);
  Utf8Of(file, fileText, sizeof fileText);
  Utf8Of(expression, expressionText, sizeof expressionText);
  _snprintf(text, sizeof text, "Invalid parameter detected in function %s - File: %s Line: %u\nExpression: %s\n",
            functionText, fileText, line, expressionText);
  text[sizeof text - 1] = '\0';
  WriteCrashLog(text);
}

DWORD WINAPI CrashThread(void*) {
  if (WaitForSingleObject(g_wake, INFINITE) != WAIT_OBJECT_0)
    return 0;
  if (void (*shutdown)(const char*) = g_shutdown.load())
    shutdown(g_result);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(ExitCode()));
  return 0;
}

} // namespace

void WriteCrashLog(const char* text) {
  const int fd = g_logFd.load();
  if (fd >= 0 && text)
    _write(fd, text, static_cast<unsigned>(Length(text)));
}

void PrepareThreadForCrashes() {
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
}

void SetCrashDumpPath(const char* path) {
  g_dumpPath[0] = L'\0';
  if (!path)
    return;
  const std::wstring wide = win::Wide(path);
  if (wide.size() < sizeof g_dumpPath / sizeof g_dumpPath[0])
    wide.copy(g_dumpPath, wide.size()), g_dumpPath[wide.size()] = L'\0';
  if (!g_fileSecurity)
    ConvertStringSecurityDescriptorToSecurityDescriptorW(win::OwnerOnlySddl(false).c_str(), SDDL_REVISION_1,
                                                         &g_fileSecurity, nullptr);
}

void SetCrashDumpHeader(const char* text) {
  g_header[0] = '\0';
  if (text)
    Append(g_header, sizeof g_header, text);
}

void SetCrashLogDescriptor(int fd) {
  g_logFd.store(fd);
}

bool InstallFatalSignalHandlers(const CrashHooks& hooks) {
  g_shutdown.store(hooks.shutdown);
  g_exitStatus.store(hooks.exitStatus);
  PrepareThreadForCrashes();
  if (g_installed)
    return g_wake != nullptr;
  g_installed = true;
  // No error boxes: a crash is handled here, not by the user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(OnUnhandledException);
  std::signal(SIGABRT, OnAbort);
  _set_invalid_parameter_handler(OnInvalidParameter);

  g_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = g_wake ? CreateThread(nullptr, 0, CrashThread, nullptr, 0, nullptr) : nullptr;
  if (!thread) {
    if (g_wake)
      CloseHandle(g_wake);
    g_wake = nullptr;
    return false;
  }
  CloseHandle(thread);
  return true;
}

} // namespace platform
