#include "platform/Io.h"

#include <algorithm>
#include <io.h>

namespace platform {

// The C library's descriptors (0, 1, 2 are the standard handles), in binary
// mode where the records pass.
bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 20));
    const int n = _write(fd, data.data() + done, chunk);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadToEnd(int fd, std::size_t cap, std::string& out) {
  char buffer[16384];
  for (;;) {
    const int n = _read(fd, buffer, sizeof buffer);
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > cap)
      return false;
  }
}

} // namespace platform
