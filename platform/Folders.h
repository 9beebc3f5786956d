#pragma once

#include <string>

// Where the program keeps its files on this system.
namespace platform {

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), no
// trailing separator.
std::string UserConfigDir();

// Full path of the running executable; empty when the system can't say.
std::string ExecutablePath();

// Creates the folder and its missing parents; the folder itself is made (or
// made again) owner-only. An existing folder owned by someone else is
// refused. False with a reason when the folder can't be had.
bool MakePrivateFolder(const std::string& path, std::string* error = nullptr);

// A per-user, owner-only folder for sockets and other run-time files:
// $XDG_RUNTIME_DIR/sorvanevpn, else sorvanevpn-run in the user's cache
// folder ($XDG_CACHE_HOME, else ~/.cache). Created on demand; empty when no
// safe folder can be had (one owned by another user, a link in its place).
std::string RuntimeFolder();

// The path in the short (8.3) form Windows keeps for it, for programs that
// split their command line at blanks (an engine's script option); the path
// as it is where the system has no short form (and on Linux).
std::string ShortPathName(const std::string& path);

// The user's login name and full name.
std::string UserLoginName();

} // namespace platform
