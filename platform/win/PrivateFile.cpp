/*
 * Creates files and folders that the current user alone may access, and writes to such files.
 * PrivateFile holds one open handle at a time: Open gets it, Write uses it and Close or the
 * destructor gives it up. New objects get the owner-only descriptor in the creating call itself,
 * so they never exist with wider access; an existing file is restricted after it is opened. The
 * free functions apply the same rules to C streams, existing paths and uniquely named folders.
 */
#include "platform/PrivateFile.h"

#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include "platform/win/Security.h"
#include "platform/win/WinText.h"

namespace platform {

namespace {

// The owner-only descriptor a new file is made with.
struct OwnerOnlyAttributes {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  OwnerOnlyAttributes() {
    // On failure the pointer stays null, which Ok reports. On success the system allocates the
    // descriptor, and the destructor must free it with LocalFree.
    ConvertStringSecurityDescriptorToSecurityDescriptorW(win::OwnerOnlySddl(false).c_str(), SDDL_REVISION_1,
                                                         &attributes.lpSecurityDescriptor, nullptr);
  }
  ~OwnerOnlyAttributes() {
    if (attributes.lpSecurityDescriptor)
      LocalFree(attributes.lpSecurityDescriptor);
  }
  bool Ok() const { return attributes.lpSecurityDescriptor != nullptr; }
};

// The null algorithm handle is valid only together with the system-preferred flag.
bool BCryptGenRandomBytes(unsigned char* out, unsigned long size) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// True for every kind of reparse point, junctions included. A path that doesn't exist is no link,
// so Open can go on to create it.
bool IsLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

PrivateFile::~PrivateFile() {
  Close();
}

// With exclusive set, CREATE_NEW fails if the name is taken. Otherwise an existing file is reused:
// GetLastError tells it from a new one even though CreateFileW succeeded, so no call may come
// between the two. If the DACL can't be set, the old content is left as it was.
PrivateOpen PrivateFile::Open(const std::string& path, bool exclusive) {
  Close();
  const std::wstring wide = win::Wide(path);
  OwnerOnlyAttributes security;
  if (!security.Ok() || (!exclusive && IsLink(wide)))
    return PrivateOpen::Failed;
  // FILE_FLAG_OPEN_REPARSE_POINT: a link in the way is opened as itself,
  // never followed.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &security.attributes, exclusive ? CREATE_NEW : OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_PATH_NOT_FOUND ? PrivateOpen::NoFolder : PrivateOpen::Failed;
  // An existing file keeps its DACL on open: made owner-only, then emptied.
  if (!exclusive && GetLastError() == ERROR_ALREADY_EXISTS &&
      (!win::SetOwnerOnly(wide, false, nullptr) || !SetEndOfFile(file))) {
    CloseHandle(file);
    return PrivateOpen::Failed;
  }
  m_handle = reinterpret_cast<long long>(file);
  return PrivateOpen::Ok;
}

bool PrivateFile::Write(const char* data, std::size_t size) {
  if (m_handle < 0)
    return false;
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    // WriteFile counts in a DWORD, so a larger size_t must be split: 2.5 GiB goes out as 1, 1 and
    // 0.5 GiB. After a failure, part of the data may already be written.
    const DWORD chunk = static_cast<DWORD>(size - done > (1u << 30) ? (1u << 30) : size - done);
    if (!WriteFile(reinterpret_cast<HANDLE>(m_handle), data + done, chunk, &n, nullptr) || n == 0)
      return false;
    done += n;
  }
  return true;
}

bool PrivateFile::Close() {
  if (m_handle < 0)
    return true;
  const bool ok = CloseHandle(reinterpret_cast<HANDLE>(m_handle)) != 0;
  // Reset even when CloseHandle fails, so the handle isn't closed twice. A negative value means
  // closed.
  m_handle = -1;
  return ok;
}

// PrivateFile creates or restricts the file and empties it. It must be closed before _wfopen,
// because it was opened without sharing and the second open would fail.
std::FILE* OpenPrivateStream(const std::string& path) {
  PrivateFile file;
  if (file.Open(path, false) != PrivateOpen::Ok || !file.Close())
    return nullptr;
  return _wfopen(win::Wide(path).c_str(), L"wb");
}

bool RestrictToOwner(const std::string& path) {
  return win::SetOwnerOnly(win::Wide(path), false, nullptr);
}

bool IsOwnerOnly(const std::string& path) {
  return win::IsOwnerOnly(win::Wide(path));
}

std::string MakeUniquePrivateFolder(const std::string& prefix) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::OwnerOnlySddl(true).c_str(), SDDL_REVISION_1,
                                                            &attributes.lpSecurityDescriptor, nullptr))
    return {};
  std::string made;
  // Only a name already taken leads to another try, up to 100; any other error ends the loop and
  // the result is empty.
  for (int attempt = 0; attempt < 100 && made.empty(); ++attempt) {
    std::string path = prefix;
    unsigned char random[6];
    if (!BCryptGenRandomBytes(random, sizeof random))
      break;
    // The letters number 62, the terminator left out, so a byte of 200 gives index 14, the letter
    // "o".
    for (unsigned char byte : random)
      path += kLetters[byte % (sizeof kLetters - 1)];
    if (CreateDirectoryW(win::Wide(path).c_str(), &attributes))
      made = path;
    else if (GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  LocalFree(attributes.lpSecurityDescriptor);
  return made;
}

} // namespace platform
