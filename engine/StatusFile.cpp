/*
 * Renders a tunnel's counters, state and warnings as comma-separated lines, and puts a text on
 * disk by filling a temporary file beside the target and then moving it over the target. The two
 * functions are independent: one builds a string, the other takes any text and path. Windows and
 * POSIX have separate writers with the same contract: on failure the target keeps its old content
 * and the temporary file is removed.
 */
#include "StatusFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/win/WinText.h"
#else
#include <unistd.h>
#endif

#include "platform/Io.h"

namespace engine {

std::string FormatStatusText(const TunnelStatus& status) {
  std::string text = "TUN/TAP read bytes," + std::to_string(status.tunRead) + "\n";
  text += "TUN/TAP write bytes," + std::to_string(status.tunWrite) + "\n";
  if (!status.state.empty())
    text += "STATE," + status.state + "\n";
  for (const std::string& warning : status.warnings)
    text += "WARNING," + warning + "\n";
  return text;
}

#ifdef _WIN32
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  const std::wstring target = platform::win::Wide(path);
  // The process id keeps two processes from sharing a temporary file; within one process, calls
  // for the same path must not overlap.
  const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  int fd = _wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    if (error)
      *error = std::strerror(errno);
    return false;
  }
  bool ok = _write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  // The close stands left of && so that it runs even after a failed write.
  ok = _close(fd) == 0 && ok;
  // A reader holding the old file open makes the replace fail for a moment.
  if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    if (error)
      *error = platform::win::ErrorText(GetLastError());
    ok = false;
  } else if (!ok && error) {
    *error = std::strerror(errno);
  }
  if (!ok)
    DeleteFileW(temp.c_str());
  return ok;
}
#else
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  // mkstemp overwrites the six X's in place, and creates the file for its owner only, a mode that
  // the rename carries over to the target.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    if (error)
      *error = std::strerror(errno);
    return false;
  }
  const bool written = platform::WriteAll(fd, text);
  int savedErrno = errno;
  bool ok = written && close(fd) == 0;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    savedErrno = errno;
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    if (error)
      *error = std::strerror(savedErrno);
  }
  return ok;
}
#endif

} // namespace engine
