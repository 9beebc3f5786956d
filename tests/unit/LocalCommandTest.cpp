/*
 * Sends commands over a Unix domain socket with server and client in the same process. Start binds
 * the path and takes a handler; SendLocalCommand carries a topic and a command to it, and the
 * handler's bool comes back as Accepted or Refused. NoServer and NoAnswer tell a path where nobody
 * listens from a server that is too slow. The client call blocks the test's thread, so the server
 * has to answer from another one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "TestHelpers.h"
#include "platform/LocalCommand.h"

using platform::LocalCommandResult;
using platform::LocalCommandServer;
using platform::SendLocalCommand;

namespace {

// Accepts only the exact command "Raise". The returned handler keeps the pointer, so the string
// must live until the server has stopped.
LocalCommandServer::Handler AcceptRaise(std::string* seen = nullptr) {
  return [seen](const std::string& topic, const std::string& command) {
    if (seen)
      *seen = topic + "/" + command;
    return command == "Raise";
  };
}

} // namespace

TEST(LocalCommand, AnswersYesAndNo) {
  TempFolder folder;
  const std::string path = folder.Str() + "/service";
  LocalCommandServer server;
  std::string seen;
  std::string error;
  ASSERT_TRUE(server.Start(path, AcceptRaise(&seen), &error)) << error;
  EXPECT_EQ(SendLocalCommand(path, "Raise", "Raise", 2000), LocalCommandResult::Accepted);
  EXPECT_EQ(seen, "Raise/Raise");
  EXPECT_EQ(SendLocalCommand(path, "Raise", "raise", 2000), LocalCommandResult::Refused);
  EXPECT_EQ(SendLocalCommand(path, "Raise", "", 2000), LocalCommandResult::Refused);
  // The socket itself is owner-only.
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 077 covers the group's and others' bits; all of them must be clear.
  EXPECT_EQ(st.st_mode & 077, 0u);
  server.Stop();
  // Stop also removes the socket file, so the next client finds no server.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(SendLocalCommand(path, "Raise", "Raise", 2000), LocalCommandResult::NoServer);
}

TEST(LocalCommand, StaleSocketIsReplacedButOtherFilesAreNot) {
  TempFolder folder;
  const std::string path = folder.Str() + "/service";
  // A socket file left by a process that died.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  // bind creates the socket file, and closing the descriptor does not remove it. What remains is a
  // path that exists but refuses connections.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  EXPECT_EQ(SendLocalCommand(path, "Raise", "Raise", 500), LocalCommandResult::NoServer);

  LocalCommandServer server;
  std::string error;
  ASSERT_TRUE(server.Start(path, AcceptRaise(), &error)) << error;
  EXPECT_EQ(SendLocalCommand(path, "Raise", "Raise", 2000), LocalCommandResult::Accepted);
  server.Stop();

  // An ordinary file in the way must make Start fail, not be deleted like the stale socket above.
  folder.Write("service", "precious");
  EXPECT_FALSE(server.Start(path, AcceptRaise(), &error));
  EXPECT_EQ(ReadFile(folder.Path() + "service"), "precious");
}

TEST(LocalCommand, ServerThatDoesNotAnswerInTimeCountsAsNoAnswer) {
  TempFolder folder;
  const std::string path = folder.Str() + "/service";
  LocalCommandServer server;
  std::string error;
  ASSERT_TRUE(server.Start(
      path,
      [](const std::string&, const std::string&) {
        // The handler takes 800 ms and the client waits 200 ms, so returning in under 700 ms shows
        // that the client did not sit out the handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return true;
      },
      &error));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendLocalCommand(path, "Raise", "Raise", 200), LocalCommandResult::NoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST(LocalCommand, SilentClientDoesNotBlockTheServer) {
  TempFolder folder;
  const std::string path = folder.Str() + "/service";
  LocalCommandServer server;
  std::string error;
  ASSERT_TRUE(server.Start(path, AcceptRaise(), &error));
  // Connects and sends nothing; the server drops it after its own time-out.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The long time-out leaves room for the server to give up on the silent connection first.
  EXPECT_EQ(SendLocalCommand(path, "Raise", "Raise", 4000), LocalCommandResult::Accepted);
  close(fd);
}

TEST(LocalCommand, OverlongPathIsRefused) {
  LocalCommandServer server;
  std::string error;
  // At 205 characters the path does not fit into sun_path, which holds 108 bytes on Linux. Start
  // must refuse it with a message instead of cutting it short.
  EXPECT_FALSE(server.Start("/tmp/" + std::string(200, 'x'), AcceptRaise(), &error));
  EXPECT_FALSE(error.empty());
}
