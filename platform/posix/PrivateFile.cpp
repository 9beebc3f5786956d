/*
 * Writes files with mode 0600 and makes folders for their owner. A PrivateFile holds one
 * descriptor at a time: Open closes the earlier one, and Write fails without one.
 */
#include "platform/PrivateFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

PrivateFile::~PrivateFile() {
  Close();
}

PrivateOpen PrivateFile::Open(const std::string& path, bool exclusive) {
  Close();
  // Exclusive fails on an existing path; otherwise the old content is cut off.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? PrivateOpen::NoFolder : PrivateOpen::Failed;
  // An older file may have been made with a wider mode.
  if (!exclusive)
    ::fchmod(fd, 0600);
  m_handle = fd;
  return PrivateOpen::Ok;
}

bool PrivateFile::Write(const char* data, std::size_t size) {
  if (m_handle < 0)
    return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(static_cast<int>(m_handle), data + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PrivateFile::Close() {
  if (m_handle < 0)
    return true;
  // Closing can report a late write error, so the result matters. The handle is forgotten either
  // way, as its number may soon belong to another file.
  const bool ok = ::close(static_cast<int>(m_handle)) == 0;
  m_handle = -1;
  return ok;
}

std::FILE* OpenPrivateStream(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file)
    fchmod(fileno(file), 0600);
  return file;
}

bool RestrictToOwner(const std::string& path) {
  return ::chmod(path.c_str(), 0600) == 0;
}

bool IsOwnerOnly(const std::string& path) {
  struct stat st;
  // Mode 0600 passes; 0640 leaves 040 and fails.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == geteuid();
}

std::string MakeUniquePrivateFolder(const std::string& prefix) {
  std::string path = prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so path then holds the real name.
  return mkdtemp(path.data()) ? path : std::string();
}

} // namespace platform
