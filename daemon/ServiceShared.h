#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vpnd {

// What every concern of the service shares: its private files and folders,
// what it knows of a process, the names and addresses it hands to programs,
// and ip(8).

// Creates the folder (0700), or checks that it is the service's own and
// makes it private, and then holds it open for the service's life (never following a link to it): *held is the path every later use
// goes by, through the open descriptor (/proc/PID/fd/N, for the service and
// the programs it runs as root alike). Whoever controls the folder's parent
// may swap the folder for a link after this; nothing of the service's goes
// there.
bool HoldPrivateFolder(const std::string& path, std::string* held, std::string* error);

// Writes a root-only (0600) file whole: into a temporary file beside it,
// then renamed over it.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error);

// Field 22 of /proc/PID/stat; empty when the process is gone.
std::string ProcessStartTime(pid_t pid);

// A device name or an address fit to hand to ip(8).
bool IsSafeDeviceName(const std::string& name);
bool IsIpAddress(const std::string& text);
// An address a server (VPN, API or DNS) can have: unicast, not this
// machine's own, not unspecified, multicast, broadcast, reserved or an IPv4
// address in IPv6 form.
bool IsServerAddress(const std::string& text);

// Runs ip(8) with these arguments, within the time limit of every program
// the service runs; true when it exited 0.
bool RunIp(const std::vector<std::string>& args);

} // namespace vpnd
