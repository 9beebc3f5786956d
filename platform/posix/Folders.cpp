/*
 * Finds the user's folders from the environment, with the password database as fallback for the
 * home folder and login name, and creates private ones. RuntimeFolder picks a place and hands it
 * to MakePrivateFolder, which builds the path one level at a time through MakeOne. An empty string
 * reports failure where a path is returned.
 */
#include "platform/Folders.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string HomeDir() {
  // An empty HOME counts as unset.
  if (const char* home = getenv("HOME"); home && *home)
    return home;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
    return pw->pw_dir;
  return "/";
}

bool MakeOne(const std::string& path, mode_t mode, std::string* error) {
  // An existing entry is fine if it is a folder. stat follows links, so a link to a folder passes
  // as well.
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return true;
    if (error)
      *error = path + ": exists and is not a folder";
    return false;
  }
  if (error)
    *error = path + ": " + strerror(errno);
  return false;
}

} // namespace

std::string UserConfigDir() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // XDG asks to ignore relative paths here.
  if (xdg && xdg[0] == '/')
    return xdg;
  return HomeDir() + "/.config";
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0)
    return {};
  return std::string(buffer, static_cast<size_t>(n));
}

bool MakePrivateFolder(const std::string& path, std::string* error) {
  if (path.empty() || path[0] != '/') {
    if (error)
      *error = "not an absolute path: " + path;
    return false;
  }
  std::string trimmed = path;
  // "/a/b//" becomes "/a/b", while "/" itself is kept.
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  // Parents are made as the user's umask allows; only the leaf is private.
  for (size_t pos = trimmed.find('/', 1); pos != std::string::npos; pos = trimmed.find('/', pos + 1)) {
    // For "/a/b/c" this makes "/a" and "/a/b"; the leaf follows below with its own mode.
    if (!MakeOne(trimmed.substr(0, pos), 0777, error))
      return false;
  }
  if (!MakeOne(trimmed, 0700, error))
    return false;
  struct stat st;
  if (lstat(trimmed.c_str(), &st) != 0) {
    if (error)
      *error = trimmed + ": " + strerror(errno);
    return false;
  }
  // The leaf may have existed before, so its owner is checked and not assumed.
  if (st.st_uid != geteuid()) {
    if (error)
      *error = trimmed + ": owned by another user";
    return false;
  }
  // mkdir does not change the mode of an existing folder. One with 0755 gives 055 here and is
  // tightened to 0700.
  if ((st.st_mode & 077) != 0 && chmod(trimmed.c_str(), 0700) != 0) {
    if (error)
      *error = trimmed + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Returns a folder that exists and is private, or an empty string if no base is usable or creation
// fails.
std::string RuntimeFolder() {
  std::string base;
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') {
    base = std::string(xdg) + "/sorvanevpn";
  } else {
    // Not a shared folder such as /tmp, where another user could take the
    // name first: the user's own cache folder.
    const char* cache = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    if (cache && cache[0] == '/')
      base = std::string(cache) + "/sorvanevpn-run";
    else if (home && home[0] == '/')
      base = std::string(home) + "/.cache/sorvanevpn-run";
    else
      return {};
  }
  struct stat st;
  // A symbolic link planted in a shared folder must not redirect us.
  if (lstat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return {};
  return MakePrivateFolder(base) ? base : std::string();
}

// Returns the path unchanged.
std::string ShortPathName(const std::string& path) {
  return path;
}

// Falls back to the numeric user id when the account has no entry.
std::string UserLoginName() {
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name)
    return pw->pw_name;
  return std::to_string(geteuid());
}

} // namespace platform
