#include "platform/Browser.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/win/WinText.h"

namespace platform {

// The user's default browser, through the shell's association for the
// scheme; only web addresses, never a program or a file.
bool OpenInBrowser(const std::string& url, std::string* error) {
  if (!IsWebAddress(url)) {
    if (error)
      *error = "not an http or https address";
    return false;
  }
  const std::wstring wide = win::Wide(url);
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32)
    return true;
  if (error)
    *error = "the browser can't be started (" + std::to_string(static_cast<long long>(result)) + ")";
  return false;
}

} // namespace platform
