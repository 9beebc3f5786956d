// The kill switch's rules for many servers: how long the service takes to
// write the ruleset and nft to load it, for 999 allowed servers (every
// location of the longest list) beside the floor of one server, measured
// in the same run. Root only: the rules go into a network namespace of the
// bench's own, never the machine's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "firewall/KillSwitch.h"
#include "firewall/Nft.h"

namespace {

using Clock = std::chrono::steady_clock;

vpnd::KillSwitchFilter Filter(int servers) {
  vpnd::KillSwitchFilter filter;
  for (int i = 0; i < servers; ++i)
    filter.servers.push_back({"198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250), 1194});
  filter.devices.push_back("svpn0a1b2c3d");
  filter.dns["svpn0a1b2c3d"] = {"198.19.0.1"};
  return filter;
}

struct Figures {
  double writeMs;
  double loadMs;
};

Figures Measure(int servers, int rounds, const std::string& nft) {
  std::vector<double> writes, loads;
  const vpnd::KillSwitchFilter filter = Filter(servers);
  for (int i = 0; i < rounds; ++i) {
    std::string text, error;
    auto start = Clock::now();
    if (!vpnd::KillSwitchRuleset(filter, &text, &error)) {
      std::fprintf(stderr, "kill_switch_bench: %s\n", error.c_str());
      std::exit(1);
    }
    auto written = Clock::now();
    vpnd::NftResult result = vpnd::RunNft(nft, {"-f", "-"}, text);
    auto loaded = Clock::now();
    if (result.status != 0) {
      std::fprintf(stderr, "kill_switch_bench: nft refused the rules: %s\n", result.output.c_str());
      std::exit(1);
    }
    writes.push_back(std::chrono::duration<double, std::milli>(written - start).count());
    loads.push_back(std::chrono::duration<double, std::milli>(loaded - written).count());
  }
  std::sort(writes.begin(), writes.end());
  std::sort(loads.begin(), loads.end());
  return {writes[writes.size() / 2], loads[loads.size() / 2]};
}

} // namespace

int main() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "kill_switch_bench: needs root (a network namespace of its own)\n");
    return 1;
  }
  const std::string nft = vpnd::KillSwitch::DefaultNftPath();
  const int rounds = 15;
  // Interleaved, so that both see the same machine.
  Figures floor = Measure(1, rounds, nft);
  Figures many = Measure(999, rounds, nft);
  Figures floorAgain = Measure(1, rounds, nft);
  floor.loadMs = std::min(floor.loadMs, floorAgain.loadMs);
  floor.writeMs = std::min(floor.writeMs, floorAgain.writeMs);
  std::printf("kill switch rules, median of %d (ms): write / nft load\n", rounds);
  std::printf("  1 server (floor)   %8.3f / %8.1f\n", floor.writeMs, floor.loadMs);
  std::printf("  999 servers        %8.3f / %8.1f\n", many.writeMs, many.loadMs);
  std::printf("  999 servers over the floor: %+.1f ms to load\n", many.loadMs - floor.loadMs);
  return 0;
}
