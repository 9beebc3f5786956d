/*
 * Chooses a name for the tunnel device and later proves, from the kernel's own data, that the
 * device is the expected one. QueryLink sends a netlink request and ParseLinkReply reduces the
 * answer to LinkFacts through nested attribute walks. VerifyTunnelDevice joins those facts with a
 * look through the process's open descriptors, while IsRecordedTunnel compares them with an index
 * noted earlier. Failures come back as return values, mostly with a message in error.
 */
#include "tunnel/TunnelDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vpnd {

namespace {

// One attribute's payload, or empty when it runs past the bytes given.
struct Attribute {
  unsigned short type = 0;
  // Points into the bytes being walked, so it is valid only as long as they are.
  std::string_view payload;
};

// Walks the attributes in bytes; false when one is malformed.
template <typename Visit>
bool ForEachAttribute(std::string_view bytes, Visit visit) {
  while (bytes.size() >= sizeof(rtattr)) {
    rtattr header;
    // Copied out because a string_view promises no alignment for the struct.
    std::memcpy(&header, bytes.data(), sizeof header);
    // A length below the header's own size would make the payload length wrap around, and a zero
    // one would never advance.
    if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size())
      return false;
    Attribute a;
    // The top bits of the type are flags (nested, byte order) and would defeat the comparisons
    // with IFLA_ constants.
    a.type = header.rta_type & NLA_TYPE_MASK;
    a.payload = bytes.substr(RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0));
    visit(a);
    // Attributes start on 4-byte bounds: a length of 9 means 5 bytes of payload and a step of 12.
    // The last one may come without its padding, hence the check before moving on.
    std::size_t step = RTA_ALIGN(header.rta_len);
    if (step >= bytes.size())
      return true;
    bytes.remove_prefix(step);
  }
  return true;
}

std::string Text(std::string_view payload) {
  return std::string(payload.substr(0, payload.find('\0')));
}

// An absent attribute leaves its field as it was. A tunType still at 0 matches neither IFF_TUN nor
// IFF_TAP, so VerifyTunnelDevice refuses the device.
bool ParseTunData(std::string_view bytes, LinkFacts* facts) {
  return ForEachAttribute(bytes, [facts](const Attribute& a) {
    if (a.type == IFLA_TUN_TYPE && a.payload.size() >= 1)
      facts->tunType = static_cast<unsigned char>(a.payload[0]);
    else if (a.type == IFLA_TUN_PERSIST && a.payload.size() >= 1)
      facts->tunPersistent = a.payload[0] != 0;
  });
}

bool ParseLinkInfo(std::string_view bytes, LinkFacts* facts) {
  // Held back until the walk is over, since how to read the data depends on the kind and the two
  // may come in either order.
  std::string_view data;
  bool ok = ForEachAttribute(bytes, [facts, &data](const Attribute& a) {
    if (a.type == IFLA_INFO_KIND)
      facts->kind = Text(a.payload);
    else if (a.type == IFLA_INFO_DATA)
      data = a.payload;
  });
  return ok && (facts->kind != "tun" || ParseTunData(data, facts));
}

} // namespace

// Stops at the first error or link message and steps over other types. The facts are cleared first
// but may be partly filled on failure, so use them only after Found. Missing leaves error
// untouched.
LinkQuery ParseLinkReply(std::string_view reply, LinkFacts* facts, std::string* error) {
  *facts = {};
  while (reply.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > reply.size()) {
      *error = "a malformed netlink reply";
      return LinkQuery::Failed;
    }
    std::string_view body = reply.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr failure;
      if (body.size() < sizeof failure) {
        *error = "a short netlink error";
        return LinkQuery::Failed;
      }
      std::memcpy(&failure, body.data(), sizeof failure);
      // The kernel sends errno values negated.
      if (failure.error == -ENODEV)
        return LinkQuery::Missing;
      *error = std::string("netlink: ") + std::strerror(-failure.error);
      return LinkQuery::Failed;
    }
    if (header.nlmsg_type == RTM_NEWLINK) {
      ifinfomsg info;
      if (body.size() < NLMSG_ALIGN(sizeof info)) {
        *error = "a short link message";
        return LinkQuery::Failed;
      }
      std::memcpy(&info, body.data(), sizeof info);
      facts->index = info.ifi_index;
      bool badInfo = false;
      bool ok = ForEachAttribute(body.substr(NLMSG_ALIGN(sizeof info)), [facts, &badInfo](const Attribute& a) {
        if (a.type == IFLA_IFNAME)
          facts->name = Text(a.payload);
        else if (a.type == IFLA_LINKINFO && !ParseLinkInfo(a.payload, facts))
          badInfo = true;
      });
      if (!ok || badInfo || facts->index <= 0) {
        *error = "a malformed link message";
        return LinkQuery::Failed;
      }
      return LinkQuery::Found;
    }
    std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= reply.size())
      break;
    reply.remove_prefix(step);
  }
  *error = "no answer about the device";
  return LinkQuery::Failed;
}

LinkQuery QueryLink(const std::string& name, LinkFacts* facts, std::string* error) {
  // IFNAMSIZ counts the terminating NUL, so a name has at most 15 characters. This also bounds the
  // attribute written below: 4 + 16 bytes, well within its 64.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *error = "\"" + name + "\" is no device name";
    return LinkQuery::Failed;
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    *error = std::string("netlink: ") + std::strerror(errno);
    return LinkQuery::Failed;
  }
  struct {
    nlmsghdr header;
    ifinfomsg info;
    char attributes[64];
  } request = {};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  // The attribute begins where the aligned header and ifinfomsg end. For "tun0" that is offset 32;
  // its length is 4 + 5 = 9, padded to 12, and the whole message is 44 bytes.
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = IFLA_IFNAME;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
  std::memcpy(RTA_DATA(attribute), name.c_str(), name.size() + 1);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  // The zeroed nl_pid addresses the kernel.
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  LinkQuery result = LinkQuery::Failed;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    *error = std::string("netlink: ") + std::strerror(errno);
  } else {
    alignas(nlmsghdr) char reply[16384];
    ssize_t n;
    do
      n = recv(fd, reply, sizeof reply, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
      *error = std::string("netlink: ") + std::strerror(errno);
    else
      result = ParseLinkReply(std::string_view(reply, static_cast<std::size_t>(n)), facts, error);
  }
  close(fd);
  return result;
}

// Tries up to eight random names. Each has 12 characters, which fits the device name limit.
bool NewTunnelDeviceName(std::string* name, std::string* error) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char bytes[4];
    if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
      *error = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
    char text[16];
    std::snprintf(text, sizeof text, "svpn%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    // Only ENODEV shows that the name is free; a lookup that failed for another reason costs an
    // attempt.
    if (if_nametoindex(text) == 0 && errno == ENODEV) {
      *name = text;
      return true;
    }
  }
  *error = "no free device name";
  return false;
}

bool FdInfoNamesTunnel(std::string_view fdinfo, const std::string& name) {
  std::string line = "iff:\t" + name;
  // Accepts whole lines only: "svpn1" must not match "iff:\tsvpn12". After a partial match the
  // search goes on one character further.
  for (std::size_t at = fdinfo.find(line); at != std::string_view::npos; at = fdinfo.find(line, at + 1)) {
    bool lineStart = at == 0 || fdinfo[at - 1] == '\n';
    std::size_t end = at + line.size();
    if (lineStart && (end == fdinfo.size() || fdinfo[end] == '\n'))
      return true;
  }
  return false;
}

// One matching descriptor is enough. A process that is gone or may not be inspected counts as not
// holding the device.
bool ProcessHoldsTunnel(pid_t pid, const std::string& name) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    int fd = open((folder + "/" + entry->d_name).c_str(), O_RDONLY | O_CLOEXEC);
    // Descriptors can be closed while the folder is being read, so one that fails to open is
    // passed over.
    if (fd < 0)
      continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n > 0 && FdInfoNamesTunnel(std::string_view(buffer, static_cast<std::size_t>(n)), name)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Every check must pass before index is written; on false it keeps its old value and error says
// which check failed.
bool VerifyTunnelDevice(const std::string& name, bool tap, pid_t openvpn, int* index, std::string* error) {
  LinkFacts facts;
  switch (QueryLink(name, &facts, error)) {
  case LinkQuery::Failed:
    return false;
  case LinkQuery::Missing:
    *error = "there is no device " + name;
    return false;
  case LinkQuery::Found:
    break;
  }
  // The kind is "tun" for both sorts of device, so tunType has to tell tap from tun.
  if (facts.kind != "tun" || facts.tunType != (tap ? IFF_TAP : IFF_TUN)) {
    *error = name + " is not a " + (tap ? "tap" : "tun") + " device";
    return false;
  }
  if (facts.tunPersistent) {
    *error = name + " is a persistent device that openvpn did not create";
    return false;
  }
  if (!ProcessHoldsTunnel(openvpn, name)) {
    *error = name + " is not held open by openvpn " + std::to_string(openvpn);
    return false;
  }
  *index = facts.index;
  return true;
}

// An index of 0 or less never matches, and a failed query counts as no, so doubt means the device
// is left alone. A new device that took the old name has another index and is refused.
bool IsRecordedTunnel(const std::string& name, int index) {
  LinkFacts facts;
  std::string error;
  return index > 0 && QueryLink(name, &facts, &error) == LinkQuery::Found && facts.index == index &&
         facts.kind == "tun";
}

} // namespace vpnd
