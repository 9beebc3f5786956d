#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace vpnd {

// The tunnel's device is named by the service before openvpn starts, and
// nothing is filtered, routed or deleted for it until the kernel confirms it
// is a tun/tap device that very openvpn holds open. Nothing openvpn prints is
// believed: its output carries text the VPN server and the profile choose.

// What the kernel reports of one network device (RTM_GETLINK).
struct LinkFacts {
  int index = 0;
  std::string name;
  // IFLA_INFO_KIND: "tun" for tun and tap devices alike.
  std::string kind;
  // For kind "tun": IFF_TUN or IFF_TAP, and whether it outlives its opener.
  int tunType = 0;
  bool tunPersistent = false;
};

enum class LinkQuery { Found, Missing, Failed };

// The kernel's reply to one RTM_GETLINK request: a device, its absence
// (ENODEV), or an error. Every length is checked against the bytes given.
LinkQuery ParseLinkReply(std::string_view reply, LinkFacts* facts, std::string* error);

// Asks the kernel about the device of this name in the service's network
// namespace.
LinkQuery QueryLink(const std::string& name, LinkFacts* facts, std::string* error);

// A name no device has yet: "svpn" and eight random hex digits.
bool NewTunnelDeviceName(std::string* name, std::string* error);

// Whether the fdinfo of one of pid's descriptors says it is attached to the
// tun/tap device name ("iff:\tNAME").
bool FdInfoNamesTunnel(std::string_view fdinfo, const std::string& name);
bool ProcessHoldsTunnel(pid_t pid, const std::string& name);

// The device openvpn opened for us: a non-persistent tun (or tap, when tap)
// device of that name that pid holds open. Gives its index.
bool VerifyTunnelDevice(const std::string& name, bool tap, pid_t openvpn, int* index, std::string* error);

// The device of a record may be deleted: it still is the tun/tap device
// first seen at that index (an index is not given again while the machine
// runs).
bool IsRecordedTunnel(const std::string& name, int index);

} // namespace vpnd
