#include <gtest/gtest.h>

#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Authorizer.h"

using vpnd::AuthorizeConfig;
using vpnd::AuthorizeMode;
using vpnd::PeerIdentity;

namespace {

PeerIdentity Peer(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  PeerIdentity p;
  p.pid = 1;
  p.uid = uid;
  p.gid = gid;
  p.groups = std::move(groups);
  return p;
}

} // namespace

// "root" (gid 0) stands for the group: it exists on every machine.
TEST(Authorizer, GroupDecidesWherePolkitDoesNot) {
  AuthorizeConfig config;
  config.mode = AuthorizeMode::Group;
  config.group = "root";
  struct Case {
    const char* what;
    PeerIdentity peer;
    bool allowed;
    const char* detail;
  } cases[] = {
      {"root itself", Peer(0, 0, {}), true, "root"},
      {"a member by a supplementary group", Peer(4242, 4242, {100, 0}), true, "member"},
      {"a member by the primary group", Peer(4242, 0, {}), true, "member"},
      {"not a member", Peer(4242, 4242, {100}), false, "usermod -aG root"},
  };
  for (const Case& c : cases) {
    auto result = vpnd::Authorize(c.peer, config);
    EXPECT_EQ(result.allowed, c.allowed) << c.what << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.what << ": " << result.detail;
  }
}

TEST(Authorizer, MissingGroupRefusesAllButRoot) {
  AuthorizeConfig config;
  config.mode = AuthorizeMode::Group;
  config.group = "no-such-group-sorvane";
  EXPECT_FALSE(vpnd::Authorize(Peer(4242, 4242, {}), config).allowed);
  EXPECT_TRUE(vpnd::Authorize(Peer(0, 0, {}), config).allowed);
}

TEST(Authorizer, PolkitThatCannotBeAskedRefuses) {
  AuthorizeConfig config;
  config.mode = AuthorizeMode::Polkit;
  config.pkcheck = "/nonexistent/pkcheck";
  auto result = vpnd::Authorize(Peer(4242, 4242, {0}), config);
  EXPECT_FALSE(result.allowed) << result.detail;
  EXPECT_NE(result.detail.find("polkit"), std::string::npos) << result.detail;
}

// A stand-in pkcheck (its exit code and stderr are the test's choice) and a
// socket standing for the system bus, so that "auto" asks it.
class FakePolkit : public ::testing::Test {
protected:
  void SetUp() override {
    char folder[] = "/tmp/pkcheck-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    m_pkcheck = m_folder + "/pkcheck";
    m_bus = m_folder + "/bus";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_bus.c_str());
    m_busFd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(m_busFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    close(m_busFd);
    unlink(m_bus.c_str());
    unlink(m_pkcheck.c_str());
    rmdir(m_folder.c_str());
  }
  void MakePkcheck(int code, const char* stderrText) {
    FILE* f = std::fopen(m_pkcheck.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\necho '%s' >&2\nexit %d\n", stderrText, code);
    std::fclose(f);
    chmod(m_pkcheck.c_str(), 0755);
  }
  std::string m_folder, m_pkcheck, m_bus;
  int m_busFd = -1;
};

TEST_F(FakePolkit, TheAnswerDecidesAndAFailureToAskFallsBackOnlyInAuto) {
  struct Case {
    const char* what;
    AuthorizeMode mode;
    int code;
    const char* stderrText;
    std::vector<gid_t> groups;
    bool allowed;
    const char* detail;
  } cases[] = {
      {"polkit says yes", AuthorizeMode::Auto, 0, "", {}, true, "polkit allows"},
      {"polkit says no to a group member",
       AuthorizeMode::Auto,
       1,
       "Not authorized.",
       {0},
       false,
       "polkit does not allow"},
      {"authentication dismissed", AuthorizeMode::Polkit, 3, "", {0}, false, "polkit does not allow"},
      {"no polkit, auto, member",
       AuthorizeMode::Auto,
       1,
       "Error checking for authorization",
       {0},
       true,
       "could not be asked"},
      {"no system bus, auto, member",
       AuthorizeMode::Auto,
       126,
       "Error getting authority: Error initializing authority: Could not connect",
       {0},
       true,
       "could not be asked"},
      {"no polkit, auto, not a member",
       AuthorizeMode::Auto,
       1,
       "Error checking for authorization",
       {},
       false,
       "usermod"},
      {"no polkit, polkit chosen",
       AuthorizeMode::Polkit,
       1,
       "Error checking for authorization",
       {0},
       false,
       "cannot ask polkit"},
  };
  for (const Case& c : cases) {
    MakePkcheck(c.code, c.stderrText);
    AuthorizeConfig config;
    config.mode = c.mode;
    config.group = "root";
    config.pkcheck = m_pkcheck;
    config.systemBus = m_bus;
    PeerIdentity peer = Peer(4242, 4242, c.groups);
    peer.pid = getpid();
    auto result = vpnd::Authorize(peer, config);
    EXPECT_EQ(result.allowed, c.allowed) << c.what << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.what << ": " << result.detail;
  }
}
