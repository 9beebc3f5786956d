#include "platform/Elevation.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/win/WinText.h"

namespace platform {

ShellRunResult RunThroughShell(const std::string& program, const std::string& parameters, bool elevate, int waitMs,
                               bool hide) {
  const std::wstring file = win::Wide(program);
  const std::wstring params = win::Wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
  info.lpVerb = elevate ? L"runas" : L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = hide ? SW_HIDE : SW_SHOWNORMAL;
  ShellRunResult result;
  result.started = ShellExecuteExW(&info) != FALSE;
  if (!result.started)
    return result;
  if (info.hProcess) {
    if (waitMs > 0) {
      if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(waitMs)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(info.hProcess, &code))
          result.exitCode = static_cast<int>(code);
      } else {
        result.timedOut = true;
      }
    }
    CloseHandle(info.hProcess);
  }
  return result;
}

} // namespace platform
