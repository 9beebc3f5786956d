#include <gtest/gtest.h>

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
