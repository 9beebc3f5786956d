#pragma once

#include <cstddef>
#include <cstdint>

// Text for the crash handlers, which may run in a signal handler or on a
// broken heap: no allocation, no locale, no formatted output. Every buffer
// stays terminated. Internal to the platform layer.
namespace platform::detail {

inline size_t Length(const char* text) {
  size_t n = 0;
  while (text[n])
    ++n;
  return n;
}

// Appends text to a fixed buffer of size bytes.
inline void Append(char* buffer, size_t size, const char* text) {
  size_t at = Length(buffer);
  while (*text && at + 1 < size)
    buffer[at++] = *text++;
  buffer[at] = '\0';
}

// value in base (at most 16) into out (32 bytes), with at least minDigits
// digits, the letters in upper or lower case.
inline void FormatUnsigned(char* out, uint64_t value, unsigned base, int minDigits, bool upper) {
  const char* const digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[32];
  int n = 0;
  do {
    digits[n++] = digitSet[value % base];
    value /= base;
  } while (value != 0 && n < 31);
  while (n < minDigits && n < 31)
    digits[n++] = '0';
  int i = 0;
  while (n > 0)
    out[i++] = digits[--n];
  out[i] = '\0';
}

// A number as the log writes it: decimal, or upper-case hexadecimal.
inline void AppendUnsigned(char* buffer, size_t size, uint64_t value, unsigned base = 10, int minDigits = 1) {
  char text[32];
  FormatUnsigned(text, value, base, minDigits, true);
  Append(buffer, size, text);
}

} // namespace platform::detail
