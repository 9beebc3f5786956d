/*
 * Moves whole byte streams over file descriptors, repeating interrupted calls and carrying on
 * after short writes or reads.
 */
#include "platform/Io.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadToEnd(int fd, std::size_t cap, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out.append(buffer, static_cast<size_t>(n));
    // Text already in out counts towards cap, and on false the bytes read so far stay in it.
    if (out.size() > cap)
      return false;
  }
}

} // namespace platform
