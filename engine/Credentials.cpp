/*
 * Reads a user name and a password from a small file and hands them over only when the whole text
 * passes the checks. ReadCredentialsFile collects the bytes up to a limit, and ParseCredentials
 * splits them, checks them and moves the two lines out. On a refusal the caller's Credentials stay
 * untouched.
 */
#include "Credentials.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "platform/win/WinText.h"
#else
#include <unistd.h>
#endif

namespace engine {

void Wipe(std::string& text) {
#ifdef _WIN32
  SecureZeroMemory(text.data(), text.size());
#else
  explicit_bzero(text.data(), text.size());
#endif
  text.clear();
}

namespace {

bool HasControlCharacter(const std::string& text) {
  // Unsigned, because a UTF-8 byte such as 0xC3 would be negative as a signed char and count as
  // below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

} // namespace

bool ParseCredentials(std::string text, Credentials* out, std::string* error) {
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text.erase(0, 3);
  std::string lines[2];
  size_t pos = 0;
  int count = 0;
  // For "ann\npw\n" pos goes 0, 4, 7 and count ends at 2. Without the last line feed pos still
  // ends at 7, one past the 6-byte text.
  while (pos < text.size() && count < 2) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines[count++] = std::move(line);
    pos = end + 1;
  }
  // Blank lines after the password are accepted. This has to be worked out before the text is
  // wiped.
  bool rest = pos < text.size() && text.find_first_not_of("\r\n", pos) != std::string::npos;
  Wipe(text);
  auto fail = [&](const char* reason) {
    Wipe(lines[0]);
    Wipe(lines[1]);
    *error = reason;
    return false;
  };
  if (count < 2)
    return fail("the credentials file needs two lines: the user name and the password");
  if (rest)
    return fail("the credentials file has more than two lines");
  if (lines[0].empty())
    return fail("the credentials file has an empty user name");
  if (HasControlCharacter(lines[0]) || HasControlCharacter(lines[1]))
    return fail("the credentials file holds control characters");
  out->user = std::move(lines[0]);
  out->password = std::move(lines[1]);
  return true;
}

bool ReadCredentialsFile(const std::string& path, Credentials* out, std::string* error) {
#ifdef _WIN32
  int fd = _wopen(platform::win::Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
#endif
  if (fd < 0) {
    *error = "cannot open the credentials file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
    // Stops within one buffer past the limit; the same test after the loop turns that into an
    // error.
    if (text.size() > 64 * 1024)
      break;
  }
  std::memset(buffer, 0, sizeof buffer);
  close(fd);
  if (text.size() > 64 * 1024) {
    Wipe(text);
    *error = "the credentials file is too large";
    return false;
  }
  return ParseCredentials(std::move(text), out, error);
}

} // namespace engine
