#include <string>
#include <unistd.h>
#include <vector>

#include "dns/DnsPushed.h"
#include "dns/ResolverHelper.h"
#include "firewall/AlwaysOn.h"
#include "Service.h"

int main(int argc, char** argv) {
  // openvpn runs us as its --up command: report the pushed DNS and return.
  if (argc >= 2 && argv[1] == vpnd::kOpenVpnUpFlag)
    return vpnd::RunOpenVpnUpHelper(std::vector<std::string>(argv + 2, argv + argc), environ);
  if (argc == 2 && argv[1] == vpnd::kResolverHelperFlag)
    return vpnd::RunResolverHelper();
  // The early-boot unit: the table always requiring the VPN asks for.
  if (argc >= 2 && argv[1] == std::string(vpnd::kApplyAlwaysOnFlag))
    return vpnd::RunApplyAlwaysOn(std::vector<std::string>(argv + 2, argv + argc));
  return vpnd::RunService(std::vector<std::string>(argv + 1, argv + argc));
}
