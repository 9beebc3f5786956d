#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Files that hold secrets (credentials, the settings, the location cache,
// what a configuration archive unpacks) are the user's alone from the moment
// they exist: mode 0600, on Windows a protected DACL that grants the user
// alone. Paths are UTF-8.
namespace platform {

enum class PrivateOpen {
  Ok,
  NoFolder, // the folder of the path is missing
  Failed,
};

// A file open for writing. Exclusive makes a new file and fails when
// anything, a link included, is at path already; otherwise an existing file
// is truncated and made owner-only, but never reached through a link.
class PrivateFile {
public:
  PrivateFile() = default;
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  PrivateOpen Open(const std::string& path, bool exclusive);
  bool Write(const char* data, std::size_t size);
  // False when the data may not all have reached the file.
  bool Close();

private:
  // A descriptor on POSIX, a HANDLE's value on Windows; -1 when closed.
  long long m_handle = -1;
};

// fopen(path, "wb") of a file made owner-only before anything is written;
// nullptr when it can't be opened.
std::FILE* OpenPrivateStream(const std::string& path);
// Makes an existing file or folder owner-only.
bool RestrictToOwner(const std::string& path);
// True when only the user may read or write path.
bool IsOwnerOnly(const std::string& path);
// Makes a new owner-only folder named prefix and a few random characters;
// its path, empty when none could be made.
std::string MakeUniquePrivateFolder(const std::string& prefix);

} // namespace platform
