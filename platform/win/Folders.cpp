/*
 * Finds the user's data folders, the running executable and the login name, and creates folders
 * only their owner may use. Environment variables are tried first for the data folders, and the
 * shell's known folders step in when a value is not absolute. Text is UTF-16 at each Windows call
 * and narrow for callers.
 */
#include "platform/Folders.h"

#include <windows.h>

#include <shlobj.h>

#include "platform/win/Security.h"
#include "platform/win/WinText.h"

namespace platform {

namespace {

std::string KnownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK)
    out = win::Narrow(path);
  // Needed after a failed lookup too; freeing null does nothing.
  CoTaskMemFree(path);
  return out;
}

bool IsAbsolute(const std::string& path) {
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool unc = path.size() >= 3 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
  return drive || unc;
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool MakeOne(const std::string& path, std::string* error) {
  const std::wstring wide = win::Wide(path);
  // An existing entry passes here whatever its kind, so the attributes below must tell a folder
  // from a file of the same name.
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    if (error)
      *error = path + ": " + win::ErrorText(GetLastError());
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (error)
      *error = path + ": exists and is not a folder";
    return false;
  }
  return true;
}

} // namespace

// The roaming application data folder (%APPDATA%).
std::string UserConfigDir() {
  std::string folder = win::Variable("APPDATA");
  if (!IsAbsolute(folder))
    folder = KnownFolder(FOLDERID_RoamingAppData);
  return folder;
}

std::string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return {};
    // A result equal to the buffer's size means the path was cut off, so the size doubles, from
    // 260 to 520 and so on, until it fits.
    if (n < buffer.size()) {
      buffer.resize(n);
      return win::Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool MakePrivateFolder(const std::string& path, std::string* error) {
  if (!IsAbsolute(path)) {
    if (error)
      *error = "not an absolute path: " + path;
    return false;
  }
  std::string trimmed = path;
  while (trimmed.size() > 3 && IsSeparator(trimmed.back()))
    trimmed.pop_back();
  // Parents keep what they inherit; only the leaf is private. The first
  // separator after the drive or the UNC share's name starts the walk.
  size_t start = trimmed[1] == ':' ? 3 : trimmed.find_first_of("\\/", trimmed.find_first_of("\\/", 2) + 1);
  // Creates the missing parents from the top down: for C:\a\b\c this makes C:\a, then C:\a\b, and
  // the leaf follows after the loop.
  for (size_t pos = trimmed.find_first_of("\\/", start); pos != std::string::npos;
       pos = trimmed.find_first_of("\\/", pos + 1)) {
    if (!MakeOne(trimmed.substr(0, pos), error))
      return false;
  }
  if (!MakeOne(trimmed, error))
    return false;
  const DWORD attributes = GetFileAttributesW(win::Wide(trimmed).c_str());
  // Checked before the permissions are set, so that they aren't applied through a link. A failed
  // query returns all bits set and is refused here as well.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (error)
      *error = trimmed + ": a link, not a folder";
    return false;
  }
  std::string reason;
  if (!win::SetOwnerOnly(win::Wide(trimmed), true, &reason)) {
    if (error)
      *error = trimmed + ": " + reason;
    return false;
  }
  return true;
}

// The user's local (not roaming) application data.
std::string RuntimeFolder() {
  std::string base = win::Variable("LOCALAPPDATA");
  if (!IsAbsolute(base))
    base = KnownFolder(FOLDERID_LocalAppData);
  if (base.empty())
    return {};
  base += "\\Sorvane\\SorvaneVPN\\run";
  return MakePrivateFolder(base) ? base : std::string();
}

std::string ShortPathName(const std::string& path) {
  const std::wstring wide = win::Wide(path);
  const DWORD size = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (size == 0)
    return path;
  std::wstring shortPath(size, L'\0');
  const DWORD length = GetShortPathNameW(wide.c_str(), shortPath.data(), size);
  // The first call's size counts the terminating null, a successful second call's length doesn't.
  // A length of size or more means the name grew in between, and the long path is returned.
  if (length == 0 || length >= size)
    return path;
  shortPath.resize(length);
  return win::Narrow(shortPath);
}

std::string UserLoginName() {
  wchar_t name[257];
  DWORD size = 257;
  // On success size includes the terminating null: "bob" gives 4, and 3 characters are kept.
  if (GetUserNameW(name, &size) && size > 0)
    return win::Narrow(std::wstring(name, size - 1));
  return win::Variable("USERNAME");
}

} // namespace platform
