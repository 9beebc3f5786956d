/*
 * Checks when a change of network or a resume from sleep restarts a tunnel, and how that news
 * reaches the tunnels. RestartPolicy is given the path in use at connect time, compares later
 * paths with it and returns a reason when a restart is due. NetworkEvents counts changes and
 * resumes and wakes each listening descriptor. LookUpUnderlay asks the kernel for the path to an
 * address, so its test relies on the machine's real loopback route, while the policy tests use
 * made-up paths.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "network/NetworkWatch.h"

using vpnd::RestartPolicy;
using vpnd::Underlay;

namespace {

// Builds a path that was found. An empty gateway means the address is reached directly on the
// link, which Describe words as "via the link on" the device.
Underlay Path(const char* device, const char* gateway, const char* source = "198.18.0.2", bool up = true) {
  Underlay u;
  u.found = true;
  u.device = device;
  u.gateway = gateway;
  u.source = source;
  u.linkUp = up;
  return u;
}

const Underlay kNone{};
const Underlay kEth = Path("eth0", "198.18.0.1");

} // namespace

// Each step is a network change with the path the kernel then reports; the
// tunnel is restarted at the first step that gives a reason.
TEST(RestartPolicy, NetworkChanges) {
  struct Case {
    const char* what;
    std::vector<Underlay> steps;
    // Counts from 0 within steps, not from the connect: {kNone, kEth} with 1 means that losing the
    // path gives no reason and its return does.
    int restartAt; // index of the step that restarts, -1 for none
    const char* reasonPart;
  };
  const Case cases[] = {
      {"unrelated changes leave the path as it was", {kEth, kEth, kEth}, -1, ""},
      {"the path goes away: wait for it", {kNone, kNone}, -1, ""},
      {"the path goes away and comes back the same", {kNone, kEth}, 1, "came back"},
      {"the link goes down and up with the routes kept", {Path("eth0", "198.18.0.1", "198.18.0.2", false), kEth}, 1,
       "came back"},
      {"another gateway", {Path("eth0", "198.18.0.9")}, 0, "changed from via 198.18.0.1 on eth0"},
      {"another device", {Path("wlan0", "198.18.0.1")}, 0, "to via 198.18.0.1 on wlan0"},
      {"another source address (a new lease)", {Path("eth0", "198.18.0.1", "198.18.0.7")}, 0, "from 198.18.0.7"},
      {"the link is down and the tunnel's own routes catch the server's address: gone, not moved",
       {Path("tun0", "", "198.18.8.2"), kEth}, 1, "came back"},
      {"gone, then back on another device", {kNone, kNone, Path("wlan0", "")}, 2, "came back (via the link on wlan0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartPolicy policy;
    // The tunnel's own device name is passed so that a later path through tun0 can be told from a
    // real move. Without it, the case where the tunnel's routes catch the server's address would
    // restart at step 0 instead of 1.
    policy.OnConnected(kEth, "tun0");
    int restartAt = -1;
    std::string reason;
    // Stops at the first reason, so the policy is never asked again after it has called for a
    // restart.
    for (std::size_t i = 0; i < c.steps.size() && restartAt < 0; ++i)
      if (auto r = policy.OnNetworkChange(c.steps[i])) {
        restartAt = static_cast<int>(i);
        reason = *r;
      }
    EXPECT_EQ(restartAt, c.restartAt) << reason;
    // An empty reasonPart is found in any string, so for the cases without a restart only the
    // index above decides.
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
  }
}

TEST(RestartPolicy, OnlyATunnelThatWasUpIsRestarted) {
  // OnConnected is deliberately not called on this policy: without a starting path neither a
  // resume nor a path that goes and returns may give a reason.
  RestartPolicy connecting;
  EXPECT_FALSE(connecting.OnResume()) << "openvpn is still trying: nothing to start over";
  EXPECT_FALSE(connecting.OnNetworkChange(kNone));
  EXPECT_FALSE(connecting.OnNetworkChange(kEth));

  RestartPolicy up;
  up.OnConnected(kEth, "tun0");
  // OnResume is called twice in a row and must answer both times, so a resume does not use up the
  // connected state.
  ASSERT_TRUE(up.OnResume());
  EXPECT_EQ(*up.OnResume(), "the system resumed from sleep");
}

TEST(RestartPolicy, APathWithoutADeviceToFollowOnlyRestartsOnResume) {
  // No route, loopback and the tunnel's own device are the three starts that offer nothing to
  // compare with. Even a real path appearing later, kEth, must not count as a move or a return.
  for (const Underlay& start : {kNone, Path("lo", "", "127.0.0.1"), Path("tun0", "", "198.18.8.2")}) {
    RestartPolicy policy;
    policy.OnConnected(start, "tun0");
    EXPECT_FALSE(policy.OnNetworkChange(kNone));
    EXPECT_FALSE(policy.OnNetworkChange(kEth));
    EXPECT_TRUE(policy.OnResume());
  }
}

// Tunnels sleep on these descriptors: a count that does not wake every one
// of them leaves a tunnel on a dead path until openvpn's keep-alive.
TEST(NetworkEvents, EveryCountWakesEachListenerUntilItLeaves) {
  vpnd::NetworkEvents events;
  auto readable = [](int fd) {
    pollfd p = {fd, POLLIN, 0};
    // The zero timeout makes this a check of the present state that never waits.
    return poll(&p, 1, 0) == 1;
  };
  auto drain = [](int fd) {
    std::uint64_t pending = 0;
    // Reading an eventfd returns the sum of all writes since the last read and sets it back to
    // zero, so the result tells how many wake-ups were merged.
    return read(fd, &pending, sizeof pending) == sizeof pending ? pending : 0;
  };
  int first = events.Listen(), second = events.Listen();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_FALSE(readable(first)) << "nothing happened yet";

  events.Changed();
  // Adds 2 to the resume count but wakes each listener once. Together with Changed() that makes
  // the 2 drained below; a wake-up weighted by the count would give 3.
  events.Resumed(2);
  EXPECT_EQ(events.changes.load(), 1u);
  EXPECT_EQ(events.resumes.load(), 2u);
  EXPECT_EQ(drain(first), 2u) << "two wake-ups, read at once";
  EXPECT_FALSE(readable(first));
  EXPECT_TRUE(readable(second)) << "one listener's read leaves the other's wake-up";

  events.Unlisten(second);
  // The kernel hands out the lowest free descriptor number. If events still held the old number,
  // the next Changed() would write into this unrelated descriptor and make it readable.
  int reused = eventfd(0, EFD_NONBLOCK); // most likely the number second had
  events.Changed();
  EXPECT_EQ(drain(first), 1u);
  EXPECT_FALSE(readable(reused)) << "a listener that left is not written to";
  close(reused);
  events.Unlisten(first);
}

TEST(Underlay, TheKernelsRouteToAnAddress) {
  Underlay loopback = vpnd::LookUpUnderlay("127.0.0.1");
  ASSERT_TRUE(loopback.found);
  EXPECT_EQ(loopback.device, "lo");
  EXPECT_TRUE(loopback.linkUp);
  EXPECT_EQ(loopback.gateway, "");
  EXPECT_EQ(vpnd::Describe(loopback), "via the link on lo from 127.0.0.1");

  // None of these parses as a numeric address: an empty string, a host name, which must not be
  // resolved, an octet above 255, and a "::" beside eight groups, more than IPv6 has room for.
  for (const char* notAnAddress : {"", "vpn.example", "198.18.0.300", "::ffff:1:2:3:4:5:6:7"})
    EXPECT_FALSE(vpnd::LookUpUnderlay(notAnAddress).found) << notAnAddress;
  EXPECT_EQ(vpnd::Describe(kNone), "no route");
}
