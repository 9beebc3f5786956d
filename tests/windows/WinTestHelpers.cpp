/*
 * Starts a program for a test and reports its exit code. RunProgram converts the UTF-8 path and
 * arguments to UTF-16, joins them, quoted, into one command line and waits for the process.
 */
#include "WinTestHelpers.h"

#include <windows.h>

namespace {

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The C runtime's rule: quotes around, backslashes before a quote doubled.
std::wstring Quote(const std::wstring& argument) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  // Backslashes are held back until the next character shows whether they need escaping: one
  // before a quote becomes three, the last of which escapes the quote.
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so trailing backslashes are doubled or they would escape it.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

} // namespace

std::string NativePath(const std::string& path) {
  return !path.empty() && path[0] == '/' ? "Z:" + path : path;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  const std::wstring path = Wide(NativePath(program));
  std::wstring line = Quote(path);
  for (const std::string& arg : args)
    line += L" " + Quote(Wide(arg));
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a mutable buffer.
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &start,
                      &pi))
    return -1;
  CloseHandle(pi.hThread);
  // Stays in place when the wait fails or times out, so the caller gets -1 and not the 1 passed to
  // TerminateProcess.
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &code);
  else
    TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
