/*
 * Reads command lines from fixture files and runs each through ParseEngineArgs, expecting the same
 * options from all three apart from the two blocking flags. The files are shared with the client's
 * tests, so a change to the command line has to be made on both sides.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "EngineOptions.h"

// The client's tests check that it builds exactly these lines (the second
// with "BlockWithoutVpn=Yes", the third also with "ForwardedTrafficFree=Yes");
// the engine must take every part of them.
TEST(ClientContract, TheClientsLineIsAccepted) {
  const struct {
    const char* file;
    bool block;
    bool forwardedFree;
  } lines[] = {{"engine-command-line.txt", false, false},
               {"engine-command-line-blocking.txt", true, false},
               {"engine-command-line-forwarded-free.txt", true, true}};
  // Each line of a file is one argument, which keeps a path with a blank such as "/home/a b" whole
  // without any quoting.
  for (const auto& fixture : lines) {
    SCOPED_TRACE(fixture.file);
    std::vector<std::string> args;
    std::ifstream in(std::string(SORVANE_FIXTURES "/") + fixture.file);
    // Without this stop a missing file would look like an empty command line and fail with a
    // misleading parser error.
    ASSERT_TRUE(in) << "fixture missing";
    for (std::string line; std::getline(in, line);)
      args.push_back(line);
    auto result = engine::ParseEngineArgs(args);
    ASSERT_TRUE(result.ok) << result.error;
    const auto& o = result.options;
    EXPECT_EQ(o.configPath, "/home/a b/.config/Sorvane/SorvaneVPN/kestrum.brevon");
    EXPECT_EQ(o.credentialsPath, "/home/a b/.config/Sorvane/SorvaneVPN/status_log.dat");
    EXPECT_EQ(o.remoteHost, "198.18.1.1");
    EXPECT_EQ(o.remotePort, 1194);
    EXPECT_EQ(o.exitEventName, "sorvanevpn_exit_event");
    EXPECT_EQ(o.statusPath, "/home/a b/.config/Sorvane/SorvaneVPN/sorvanevpn-status.log");
    EXPECT_EQ(o.statusInterval, 2);
    EXPECT_EQ(o.socksProxy, std::make_pair(std::string("socks.lan"), 1080));
    EXPECT_EQ(o.verb, 5);
    // The third fixture sets both flags, the second just this one, so neither can be mistaken for
    // the other.
    EXPECT_EQ(o.blockWithoutVpn, fixture.block);
    EXPECT_EQ(o.forwardedTrafficFree, fixture.forwardedFree);
  }
}
