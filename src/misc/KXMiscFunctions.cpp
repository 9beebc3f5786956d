/*
 * Small helpers the rest of the program calls: the program's folders, credential and byte-count
 * text, digests and encodings, and running a file through the Windows shell. The platform calls
 * speak UTF-8 in std::string, so each function converts at that border and works in wxString
 * inside. The digest functions all end in the one Md5 class, which is fed by Update and finished
 * by Hex. No function keeps state between calls.
 */
#include "misc/KXMiscFunctions.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <wx/debug.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>
#include <wx/wxcrt.h>

#include "base/Translate.h"
#include "platform/Elevation.h"
#include "platform/Folders.h"
#include "platform/OsInfo.h"

wxString GetExeFolder(bool fallback) {
  std::string exe = platform::ExecutablePath();
  if (!exe.empty()) {
    // "/usr/bin/client" becomes "/usr/bin/": the separator stays, so callers can append a file
    // name directly.
    wxFileName name(wxString::FromUTF8(exe.c_str()));
    return name.GetPathWithSep();
  }
  if (fallback)
    return wxGetCwd() + wxFileName::GetPathSeparator();
  return wxString();
}

// The folder is made under its name without the trailing separator, which is added only for the
// returned path. On Unix "/home/u/.config" gives "/home/u/.config/Sorvane/SorvaneVPN/". The path
// comes back even when making it failed, so only error tells the two apart.
wxString GetMainAppRoamingFolderIn(const wxString& configDir, wxString* error) {
  wxString folder = configDir;
  if (!folder.EndsWith(wxFileName::GetPathSeparator()))
    folder += wxFileName::GetPathSeparator();
  folder += "Sorvane";
  folder += wxFileName::GetPathSeparator();
  folder += "SorvaneVPN";
  std::string reason;
  // error is written only on failure; the caller must pass it in empty to be able to test it
  // afterwards.
  if (!platform::MakePrivateFolder(std::string(folder.utf8_str()), &reason) && error)
    *error = wxString::FromUTF8(reason.c_str());
  if (!folder.EndsWith(wxFileName::GetPathSeparator()))
    folder += wxFileName::GetPathSeparator();
  return folder;
}

wxString GetMainAppRoamingFolder() {
  wxString error;
  wxString folder = GetMainAppRoamingFolderIn(wxString::FromUTF8(platform::UserConfigDir().c_str()), &error);
  wxASSERT_MSG(error.empty(), error);
  return folder;
}

wxString CleanCredential(const wxString& text) {
  wxString cleaned = text;
  // Trimming takes off a carriage return at either end, which the replacements below don't look
  // for. "\tab cd\r\n" ends as "abcd".
  cleaned.Trim(false);
  cleaned.Trim(true);
  cleaned.Replace("\t", "");
  cleaned.Replace("\n", "");
  cleaned.Replace(" ", "");
  return cleaned;
}

// Limits are powers of 1024 and the unit follows the number without a space. 1536 is 1.5 kB and
// prints as "2kB", since bytes and kB carry no decimals; 5242880 prints as "5.00MB".
wxString FormatByteCount(uint64_t n) {
  if (n < 1024ULL)
    return wxString::Format("%.0f", static_cast<double>(static_cast<float>(n))) + kx::Translate("bytes");
  if (n < 1048576ULL)
    return wxString::Format("%.0f", static_cast<double>(static_cast<float>(n) / 1024.0f)) + kx::Translate("kB");
  if (n < 1073741824ULL)
    return wxString::Format("%.2f", static_cast<double>(static_cast<float>(n) / 1048576.0f)) + kx::Translate("MB");
  if (n < 1099511627776ULL)
    return wxString::Format("%.2f", static_cast<double>(static_cast<float>(n / 1024ULL) / 1048576.0f)) +
           kx::Translate("GB");
  return wxString::Format("%.3f", static_cast<double>(static_cast<float>(n) / 1099511627776.0f)) + kx::Translate("TB");
}

std::string HexEncode(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0x2f gives "2f" and every byte takes exactly two
    // digits, leading zero included.
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0f];
  }
  return hex;
}

namespace {

// MD5 (RFC 1321), for the identities and archive digests the service asks
// for: small enough to keep the client off a cryptography library.
class Md5 {
public:
  // Data may come in pieces of any length: bytes collect in m_block and each full 64 are worked
  // into the state. 100 bytes into an empty block run one Transform and leave 36 waiting.
  void Update(const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_length += length;
    while (length > 0) {
      size_t take = std::min(length, sizeof m_block - m_used);
      memcpy(m_block + m_used, bytes, take);
      m_used += take;
      bytes += take;
      length -= take;
      if (m_used == sizeof m_block) {
        Transform(m_block);
        m_used = 0;
      }
    }
  }
  // Finishes the digest by feeding the padding through Update, which changes the state; call it
  // once, as the last call on the object.
  std::string Hex() {
    // Taken before the padding, because Update adds the padding to m_length too.
    const uint64_t bits = static_cast<uint64_t>(m_length) * 8;
    static const unsigned char kPad[64] = {0x80};
    // Pads until 56 bytes of a block are used, leaving 8 for the length. With 3 bytes waiting that
    // is 53 more; with 60 waiting there is no room left, so 60 more run into the next block. At
    // least one byte, the 0x80 mark, always goes in.
    Update(kPad, m_used < 56 ? 56 - m_used : 120 - m_used);
    unsigned char size[8];
    // Lowest byte first, as MD5 stores its numbers; the digest below is written out in the same
    // order.
    for (int i = 0; i < 8; ++i)
      size[i] = static_cast<unsigned char>(bits >> (8 * i));
    Update(size, sizeof size);
    unsigned char digest[16];
    for (int i = 0; i < 16; ++i)
      digest[i] = static_cast<unsigned char>(m_state[i / 4] >> (8 * (i % 4)));
    return HexEncode(digest, sizeof digest);
  }

private:
  // n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the values in
  // kShift all do.
  static uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void Transform(const unsigned char* block) {
    static const uint32_t kSine[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    uint32_t words[16];
    // Built byte by byte, so the words are the same whatever the byte order of the machine.
    for (int i = 0; i < 16; ++i)
      words[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    // Four rounds of 16 steps, each with its own mix f and its own order g of reading the words.
    // Step 17, for one, reads word (5 * 17 + 1) % 16 = 6.
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
      }
      // The old d is kept for a, as d, c and b are overwritten one after another. The sums wrap at
      // 32 bits, which the algorithm relies on.
      const uint32_t next = d;
      d = c;
      c = b;
      b = b + Rotate(a + f + kSine[i] + words[g], kShift[i / 16][i % 4]);
      a = next;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
  }

  uint32_t m_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  unsigned char m_block[64] = {};
  // Bytes waiting in m_block; below 64 whenever Update returns, which Hex needs for its padding
  // sum.
  size_t m_used = 0;
  size_t m_length = 0;
};

} // namespace

std::string MD5Hex(const unsigned char* bytes, size_t length) {
  Md5 md5;
  md5.Update(bytes, length);
  return md5.Hex();
}

// Digests the UTF-8 bytes, so the result doesn't depend on the local code page.
std::string MD5OfText(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return MD5Hex(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.length());
}

std::string MD5OfFile(const wxString& path) {
  FILE* file = wxFileExists(path) ? wxFopen(path, "rb") : nullptr;
  if (!file)
    return "d41d8cd98f00b204e9800998ecf8427e";
  Md5 md5;
  unsigned char block[1024];
  size_t n;
  while ((n = fread(block, 1, sizeof block, file)) > 0)
    md5.Update(block, n);
  // fread returns 0 both at the end and on an error, so the error flag is asked for, before the
  // file is closed. A file read only in part must not give the digest of that part.
  bool failed = ferror(file) != 0;
  fclose(file);
  return failed ? std::string("d41d8cd98f00b204e9800998ecf8427e") : md5.Hex();
}

std::string Base64OfText(const wxString& text) {
  // The local code page; texts it can't hold are taken as UTF-8.
  wxScopedCharBuffer bytes = text.mb_str(*wxConvCurrent);
  if (bytes.length() == 0 && !text.empty())
    bytes = text.utf8_str();
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t length = bytes.length();
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes need 8.
  out.reserve(4 * ((length + 2) / 3));
  for (size_t i = 0; i < length; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes; missing bytes count as zero and their
    // characters become "=". The single byte "A" (0x41) gives the indexes 16 and 16, so "QQ==".
    const uint32_t group =
        static_cast<uint32_t>(in[i]) << 16 | (i + 1 < length ? in[i + 1] << 8 : 0) | (i + 2 < length ? in[i + 2] : 0);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < length ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < length ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// On a system other than Windows it returns before exitCode and timedOut are written, so they keep
// the caller's values.
bool NWExecuteWithUACIfNeeded(const wxString& file, int waitMs, const wxString& parameters, bool hide, int* exitCode,
                              bool* timedOut) {
  int major = 0;
  wxGetOsVersion(&major);
  const bool windows = platform::IsWindowsFamily();
  wxASSERT_MSG(windows, "osid & wxOS_WINDOWS");
  if (!windows)
    return false;
  const platform::ShellRunResult run = platform::RunThroughShell(
      std::string(file.utf8_str()), std::string(parameters.utf8_str()), major >= 6, waitMs, hide);
  if (exitCode)
    *exitCode = run.exitCode;
  if (timedOut)
    *timedOut = run.timedOut;
  return run.started;
}
