/*
 * Checks whether the process may administer the network and, when it is not root, passes
 * CAP_NET_ADMIN on to the programs it executes by way of the ambient set.
 */
#include "Privilege.h"

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace engine {

namespace {

constexpr unsigned kNetAdminBit = 1u << CAP_NET_ADMIN; // below 32: first word

} // namespace

// The kernel fixes AT_SECURE at exec, so the answer stays the same for the life of the process.
bool RunsElevated() {
  return getauxval(AT_SECURE) != 0;
}

bool PrepareNetworkPrivilege(std::string* detail) {
  if (geteuid() == 0) {
    *detail = "running as root";
    return true;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    *detail = std::string("cannot read the process capabilities: ") + std::strerror(errno);
    return false;
  }
  if (!(data[0].permitted & kNetAdminBit)) {
    *detail = "not root and CAP_NET_ADMIN is not permitted (run as root, or give the engine the "
              "capability: setcap cap_net_admin+ep sorvanevpn)";
    return false;
  }
  // capset replaces whole sets, so the bit is added to what capget returned. The inheritable bit
  // must be in place before the ambient raise below, which the kernel refuses for a capability
  // that is not both permitted and inheritable.
  data[0].effective |= kNetAdminBit;
  data[0].inheritable |= kNetAdminBit;
  if (syscall(SYS_capset, &header, data) != 0) {
    *detail = std::string("cannot make CAP_NET_ADMIN inheritable: ") + std::strerror(errno);
    return false;
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
    *detail = std::string("cannot raise CAP_NET_ADMIN into the ambient set: ") + std::strerror(errno);
    return false;
  }
  *detail = "not root, passing CAP_NET_ADMIN on to openvpn";
  return true;
}

} // namespace engine
