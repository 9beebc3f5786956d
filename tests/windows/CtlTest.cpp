#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "WinTestHelpers.h"
#include "platform/ControlServer.h"
#include "platform/Folders.h"

using platform::ControlServer;

namespace {

constexpr const char* kStatus =
    R"({"version":1,"type":"status","state":"connected","text":"connected via Germany","location":{"name":"Germany",)"
    R"("key":"101"},"since":1765766400,"bytes_in":2000,"bytes_out":1000,"user":"demo@sorvane.example",)"
    R"("last_error":null,"traffic_blocked":false})";
constexpr const char* kRefused =
    R"({"version":1,"type":"error","command":"connect","error":"unknown-location","message":"No location has that key or name."})";

// A client's channel where sorvanevpnctl looks for it: in the run-time
// folder, named for the version and a user.
class StandInClient {
public:
  StandInClient() {
    path = platform::RuntimeFolder() + "\\sorvanevpn" SORVANE_VERSION_SHORT "ctltest";
    std::string error;
    EXPECT_TRUE(server.Start(
        path,
        [this](ControlServer::Id id, std::string line) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(line);
          }
          server.Send(id, std::string(line.rfind("connect", 0) == 0 ? kRefused : kStatus) + "\n");
          server.Finish(id);
        },
        nullptr, &error))
        << error;
  }
  ~StandInClient() { server.Stop(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }

  std::string path;
  ControlServer server;
  std::mutex mutex;
  std::vector<std::string> requests;
};

} // namespace

// The command's exit codes say what it made of the answers (0 shown, 1
// refused, 3 nobody there), and the requests are the lines it sent.
TEST(CtlWin, TheCommandReachesTheClientOverItsPipe) {
  const std::string ctl = SORVANE_CTL;
  {
    StandInClient client;
    EXPECT_EQ(RunProgram(ctl, {"status"}), 0);
    EXPECT_EQ(RunProgram(ctl, {"connect", "Atlantis"}), 1);
    const std::vector<std::string> requests = client.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "status");
    EXPECT_EQ(requests[1].rfind("connect", 0), 0u) << requests[1];
    EXPECT_NE(requests[1].find("Atlantis"), std::string::npos) << requests[1];
  }
  EXPECT_EQ(RunProgram(ctl, {"status"}), 3);
  // A stand-in file left by a client that ended leads nowhere.
  const std::string stale = platform::RuntimeFolder() + "\\sorvanevpn" SORVANE_VERSION_SHORT "ctlstale";
  FILE* file = fopen(stale.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  EXPECT_EQ(RunProgram(ctl, {"status"}), 3);
  remove(stale.c_str());
}
