/*
 * Builds a tunnel's status text, one "name,value" line at a time, and replaces a file's content
 * with a given text; the old file stays as it was until the final rename.
 */
#include "StatusFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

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

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  // mkstemp fills in the X's in place, so temp then names the real file for the rename or the
  // unlink.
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
    // Kept at once, since the unlink below may change errno.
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

} // namespace engine
