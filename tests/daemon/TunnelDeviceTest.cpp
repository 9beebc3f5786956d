/*
 * Checks how a tunnel device is recognised, first on handmade input and then against the kernel.
 * Small builders assemble netlink replies byte by byte for ParseLinkReply, and plain strings stand
 * for the fdinfo text of a descriptor. The last test forks a child into a network namespace of its
 * own, where it creates a tun device and puts a series of questions to VerifyTunnelDevice and
 * IsRecordedTunnel. The child's answers come back through a pipe as text, and the parent does the
 * checking.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tunnel/TunnelDevice.h"

using vpnd::LinkFacts;
using vpnd::LinkQuery;

namespace {

// The length field counts the header and payload but not the padding, while the buffer is padded
// so that the next attribute starts aligned. A payload of one byte has length 5 and takes up 8
// bytes.
std::string Attribute(unsigned short type, const std::string& payload) {
  rtattr header = {};
  header.rta_type = type;
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += payload;
  out.resize(RTA_ALIGN(out.size()), '\0');
  return out;
}

// As with attributes, the length leaves out the padding at the end. `body` has to begin with the
// fixed structure that belongs to `type`.
std::string Message(unsigned short type, const std::string& body) {
  nlmsghdr header = {};
  header.nlmsg_type = type;
  header.nlmsg_len = static_cast<unsigned>(NLMSG_LENGTH(body.size()));
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += body;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// The name is sent with its terminating NUL, as the kernel does. An empty `linkInfo` leaves the
// attribute out altogether, which is how a device without a kind, such as loopback, looks.
std::string Link(int index, const std::string& name, const std::string& linkInfo) {
  ifinfomsg info = {};
  info.ifi_index = index;
  std::string body(reinterpret_cast<const char*>(&info), sizeof info);
  body += Attribute(IFLA_IFNAME, name + std::string(1, '\0'));
  if (!linkInfo.empty())
    body += Attribute(IFLA_LINKINFO, linkInfo);
  return Message(RTM_NEWLINK, body);
}

// The attributes are nested: type and persist flag sit inside the data attribute, which stands
// beside the kind. The caller wraps the result in IFLA_LINKINFO.
std::string TunInfo(unsigned char type, unsigned char persist) {
  std::string data = Attribute(IFLA_TUN_TYPE, std::string(1, static_cast<char>(type))) +
                     Attribute(IFLA_TUN_PERSIST, std::string(1, static_cast<char>(persist)));
  return Attribute(IFLA_INFO_KIND, std::string("tun") + '\0') + Attribute(IFLA_INFO_DATA, data);
}

// Netlink reports errors as negative errno values, so callers pass -ENODEV and the like.
std::string Error(int error) {
  nlmsgerr failure = {};
  failure.error = error;
  return Message(NLMSG_ERROR, std::string(reinterpret_cast<const char*>(&failure), sizeof failure));
}

} // namespace

TEST(TunnelDevice, TheKernelsReplyIsReadAndNothingElse) {
  struct Case {
    const char* what;
    // The bridge's kind comes without a closing NUL and the tun's with one, and both have to be
    // read correctly. The reply cut to 30 bytes ends inside the ifinfomsg, which spans bytes 16 to
    // 31.
    std::string reply;
    LinkQuery result;
    std::string kind;
    int type;
    bool persistent;
  } cases[] = {
      {"a fresh tun device", Link(7, "svpn00000001", TunInfo(IFF_TUN, 0)), LinkQuery::Found, "tun", IFF_TUN, false},
      {"a persistent tap device", Link(7, "svpn00000001", TunInfo(IFF_TAP, 1)), LinkQuery::Found, "tun", IFF_TAP,
       true},
      {"a bridge", Link(7, "victim0", Attribute(IFLA_INFO_KIND, "bridge")), LinkQuery::Found, "bridge", 0, false},
      {"no kind at all (loopback)", Link(1, "lo", ""), LinkQuery::Found, "", 0, false},
      {"no such device", Error(-ENODEV), LinkQuery::Missing, "", 0, false},
      {"another error", Error(-EPERM), LinkQuery::Failed, "", 0, false},
      {"cut short", Link(7, "svpn00000001", TunInfo(IFF_TUN, 0)).substr(0, 30), LinkQuery::Failed, "", 0, false},
      {"nothing", "", LinkQuery::Failed, "", 0, false},
      {"an attribute longer than its message",
       [] {
         std::string m = Link(7, "svpn00000001", TunInfo(IFF_TUN, 0));
         // Offset 32 is the low byte of the first attribute's length on a little-endian machine.
         // It turns 17 into 127, though just 52 bytes of the message remain from there.
         m[NLMSG_HDRLEN + sizeof(ifinfomsg)] = '\x7f';
         return m;
       }(),
       LinkQuery::Failed, "", 0, false},
  };
  for (const Case& c : cases) {
    LinkFacts facts;
    std::string error;
    EXPECT_EQ(vpnd::ParseLinkReply(c.reply, &facts, &error), c.result) << c.what << ": " << error;
    // The facts are compared only for a device that was found.
    if (c.result != LinkQuery::Found)
      continue;
    EXPECT_EQ(facts.kind, c.kind) << c.what;
    EXPECT_EQ(facts.tunType, c.type) << c.what;
    EXPECT_EQ(facts.tunPersistent, c.persistent) << c.what;
  }
}

TEST(TunnelDevice, OnlyAnIffLineOfThatNameCounts) {
  const std::string name = "svpn0a0b0c0d";
  struct Case {
    const char* fdinfo;
    // The whole name has to match, neither longer nor shorter, and the key has to start its line.
    // A last line without a newline still counts.
    bool held;
  } cases[] = {
      {"pos:\t0\nflags:\t02\nmnt_id:\t25\nino:\t1\niff:\tsvpn0a0b0c0d\n", true},
      {"iff:\tsvpn0a0b0c0d", true},
      {"iff:\tsvpn0a0b0c0d0\n", false},
      {"iff:\tsvpn0a0b0c0\n", false},
      {"xiff:\tsvpn0a0b0c0d\n", false},
      {"pos:\t0\nflags:\t02\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vpnd::FdInfoNamesTunnel(c.fdinfo, name), c.held) << c.fdinfo;
}

TEST(TunnelDevice, NamesAreNewAndFitForDevices) {
  std::string a, b, error;
  ASSERT_TRUE(vpnd::NewTunnelDeviceName(&a, &error)) << error;
  ASSERT_TRUE(vpnd::NewTunnelDeviceName(&b, &error)) << error;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 12u);
  // IFNAMSIZ is 16 and includes the terminating NUL, so a name may have at most 15 characters.
  EXPECT_LT(a.size(), static_cast<std::size_t>(IFNAMSIZ));
  EXPECT_EQ(a.rfind("svpn", 0), 0u);
}

// With the kernel, in a network namespace of the test's own: a tun device
// this process holds passes; the same name held by nobody, a persistent
// device, the wrong type or another kind of device do not.
TEST(TunnelDevice, TheKernelConfirmsOnlyTheDeviceTheProcessHolds) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs root and /dev/net/tun";
  // A failed expectation in the child would not count in the parent's run, hence the pipe.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string out;
    // `error` is taken by reference, so its text is read after the call in the same argument list
    // has filled it.
    auto say = [&out](const char* what, bool ok, const std::string& error) {
      out += std::string(what) + "=" + (ok ? "yes" : "no") + (error.empty() ? "" : " (" + error + ")") + "\n";
    };
    if (unshare(CLONE_NEWNET) != 0) {
      out = "skip\n";
    } else {
      const std::string name = "svpntest0001";
      int index = 0;
      std::string error;
      say("missing", vpnd::VerifyTunnelDevice(name, false, getpid(), &index, &error), error);
      // Opened after the fork, so the parent has no copy of this descriptor. The "by another"
      // question below depends on that.
      int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq request = {};
      std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      bool made = fd >= 0 && ioctl(fd, TUNSETIFF, &request) == 0;
      say("made", made, "");
      error.clear();
      say("held", vpnd::VerifyTunnelDevice(name, false, getpid(), &index, &error), error);
      // Has to follow the successful check, which fills `index`. Name and index must both match,
      // so the next number is refused.
      say("recorded", vpnd::IsRecordedTunnel(name, index), "");
      say("other index", vpnd::IsRecordedTunnel(name, index + 1), "");
      error.clear();
      say("as tap", vpnd::VerifyTunnelDevice(name, true, getpid(), &index, &error), error);
      error.clear();
      say("by another", vpnd::VerifyTunnelDevice(name, false, getppid(), &index, &error), error);
      // The process still holds the device, so persistence alone has to bring the refusal.
      ioctl(fd, TUNSETPERSIST, 1);
      error.clear();
      say("persistent", vpnd::VerifyTunnelDevice(name, false, getpid(), &index, &error), error);
      ioctl(fd, TUNSETPERSIST, 0);
      error.clear();
      // A new namespace has its own loopback device, with index 1, so this name is refused for
      // what it is and not for being absent.
      say("loopback", vpnd::VerifyTunnelDevice("lo", false, getpid(), &index, &error), error);
      say("loopback recorded", vpnd::IsRecordedTunnel("lo", 1), "");
    }
    [[maybe_unused]] ssize_t n = write(report[1], out.data(), out.size());
    // Leaves at once, so that the child does not go on to run the remaining tests.
    _exit(0);
  }
  // While the parent kept its own write end open, the read loop below would never see the end of
  // the input.
  close(report[1]);
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  waitpid(child, nullptr, 0);
  if (text == "skip\n")
    GTEST_SKIP() << "cannot make a network namespace";
  // "held" is matched up to the newline, so it must come without an error text. The refusals may
  // be followed by their reason in brackets.
  for (const char* expected : {"missing=no", "made=yes", "held=yes\n", "recorded=yes", "other index=no", "as tap=no",
                               "by another=no", "persistent=no", "loopback=no", "loopback recorded=no"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}
