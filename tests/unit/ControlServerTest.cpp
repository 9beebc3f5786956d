/*
 * Runs a ControlServer on a socket in a temporary folder and talks to it as real clients would,
 * from the same process. Echo supplies the server's handlers: they answer over the connection and
 * note requests, open streams and departed callers under one mutex, because the test thread reads
 * those notes while the server is running. Ask and ReadAll are the client side, turning each
 * exchange into a string that can be compared. The tests go through answering, refusing, dropping
 * and limiting callers, and wait with a deadline for what happens on the server's side.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestHelpers.h"
#include "platform/ControlServer.h"
#include "platform/LocalCommand.h"

using platform::ConnectControlSocket;
using platform::ControlServer;

namespace {

using namespace std::chrono_literals;

// A server that echoes each request as "got <line>" and keeps the callers
// whose request was "stream" open; it records who went away.
class Echo {
public:
  // EXPECT_TRUE doesn't stop a constructor, so a failed start is reported and the test goes on.
  // The handlers capture this, so an Echo must stay where it was built.
  explicit Echo(const std::string& path, ControlServer::Limits limits = {}) {
    std::string error;
    EXPECT_TRUE(server.Start(
        path,
        [this](ControlServer::Id id, std::string line) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(line);
          }
          // Sent with the mutex released: it isn't recursive, and the gone handler takes it too.
          server.Send(id, "got " + line + "\n");
          if (line == "stream") {
            std::lock_guard<std::mutex> lock(mutex);
            streams.insert(id);
          } else {
            server.Finish(id);
          }
        },
        [this](ControlServer::Id id) {
          std::lock_guard<std::mutex> lock(mutex);
          gone.insert(id);
          changed.notify_all();
        },
        &error, limits))
        << error;
  }
  // Before the members its handlers use go.
  ~Echo() { server.Stop(); }
  // Counts distinct callers since construction, not since the last call: a test that has already
  // seen one leave waits for 2. Returns false if the count isn't reached within 5 s.
  bool WaitGone(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return gone.size() >= count; });
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  // 0 stands for no stream yet. Ids stay in the set after their caller has gone, so a test must
  // clear it before waiting for another stream.
  ControlServer::Id Stream() {
    std::lock_guard<std::mutex> lock(mutex);
    return streams.empty() ? 0 : *streams.begin();
  }

  // Declared first and so destroyed last, after the mutex and the sets; that is why the destructor
  // has to stop it explicitly.
  ControlServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requests;
  std::set<ControlServer::Id> streams;
  std::set<ControlServer::Id> gone;
};

// Everything the server sends until it closes (or 5 s pass).
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s apply to each wait, not to the whole answer. The marker keeps a server that stays
    // silent apart from one that closed without answering, which gives an empty string.
    if (poll(&p, 1, 5000) <= 0)
      return text + "<timeout>";
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
      return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Failures come back as bracketed texts, so an empty result means the connection was made and then
// closed with no answer. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
// SIGPIPE that would end the test program.
std::string Ask(const std::string& path, const std::string& request) {
  int fd = ConnectControlSocket(path);
  if (fd < 0)
    return "<no server>";
  if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return "<send failed>";
  }
  std::string answer = ReadAll(fd);
  close(fd);
  return answer;
}

} // namespace

TEST(ControlServer, AnswersManyCallersAtOnceOnAnOwnerOnlySocket) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  Echo echo(path);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  std::vector<std::thread> callers;
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<std::string> answers(20);
  for (size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = Ask(path, "status " + std::to_string(i) + "\r\nignored\n"); });
  for (auto& caller : callers)
    caller.join();
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], "got status " + std::to_string(i) + "\n");
  // Only the first line of each caller is a request.
  EXPECT_EQ(echo.Requests().size(), answers.size());
  EXPECT_TRUE(echo.WaitGone(answers.size()));
  // Stopping also removes the socket file, so a later caller finds nothing to connect to.
  echo.server.Stop();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(Ask(path, "status\n"), "<no server>");
}

TEST(ControlServer, SecondStartsRaiseStillWorks) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  ControlServer server;
  std::string error;
  ASSERT_TRUE(server.Start(
      path,
      [&](ControlServer::Id id, std::string line) {
        // The one-character answer is what SendLocalCommand turns into its result: 1 is Accepted,
        // 0 is Refused. The comparison is case-sensitive, so "raise" is refused.
        server.Send(id, line == "Raise" ? "1\n" : "0\n");
        server.Finish(id);
      },
      nullptr, &error))
      << error;
  EXPECT_EQ(platform::SendLocalCommand(path, "Raise", "Raise", 2000), platform::LocalCommandResult::Accepted);
  EXPECT_EQ(platform::SendLocalCommand(path, "raise", "raise", 2000), platform::LocalCommandResult::Refused);
}

TEST(ControlServer, CallersThatSendNoUsableLineAreClosedWithoutARequest) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  ControlServer::Limits limits;
  limits.maxLine = 64;
  limits.requestTimeoutMs = 300;
  Echo echo(path, limits);
  // Too long, cut off by the caller's end, nothing at all.
  EXPECT_EQ(Ask(path, std::string(100, 'x') + "\n"), "");
  EXPECT_EQ(Ask(path, "status"), "");
  const auto before = std::chrono::steady_clock::now();
  int silent = ConnectControlSocket(path);
  ASSERT_GE(silent, 0);
  // The server's 300 ms limit has to end this, well before ReadAll's own 5 s, which would add
  // "<timeout>".
  EXPECT_EQ(ReadAll(silent), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  close(silent);
  // The longest line that fits is taken.
  EXPECT_EQ(Ask(path, std::string(63, 'y') + "\n"), "got " + std::string(63, 'y') + "\n");
  EXPECT_EQ(echo.Requests().size(), 1u);
}

TEST(ControlServer, AStreamWhoseCallerLeftOrStoppedReadingIsDroppedWithoutWaiting) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  ControlServer::Limits limits;
  limits.maxQueued = 64 * 1024;
  Echo echo(path, limits);

  // A caller that goes away in the middle of its stream.
  int leaving = ConnectControlSocket(path);
  ASSERT_GE(leaving, 0);
  ASSERT_EQ(send(leaving, "stream\n", 7, MSG_NOSIGNAL), 7);
  // Up to 200 rounds of 10 ms, about 2 s, for the request to reach the handler on the server's
  // side.
  for (int i = 0; i < 200 && echo.Stream() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  const ControlServer::Id first = echo.Stream();
  ASSERT_NE(first, 0u);
  close(leaving);
  EXPECT_TRUE(echo.WaitGone(1));
  EXPECT_FALSE(echo.server.Send(first, "more\n"));

  // A caller that never reads: sending never blocks, and it is dropped once
  // its queue is full.
  {
    // The first id is still in the set, and without this the wait below would end at once with the
    // caller that left.
    std::lock_guard<std::mutex> lock(echo.mutex);
    echo.streams.clear();
  }
  int stalled = ConnectControlSocket(path);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(send(stalled, "stream\n", 7, MSG_NOSIGNAL), 7);
  for (int i = 0; i < 200 && echo.Stream() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  const ControlServer::Id second = echo.Stream();
  ASSERT_NE(second, 0u);
  const std::string chunk(4096, 'z');
  const auto before = std::chrono::steady_clock::now();
  int sent = 0;
  // The 64 KiB queue holds 16 chunks of 4096 bytes and the kernel's socket buffers take some more.
  // The 10000 rounds, about 41 MB, only keep the loop finite should Send go on accepting.
  while (echo.server.Send(second, chunk) && sent < 10000)
    ++sent;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_LT(sent, 10000);
  EXPECT_TRUE(echo.WaitGone(2));
  close(stalled);
  // Others are still served.
  EXPECT_EQ(Ask(path, "status\n"), "got status\n");
}

TEST(ControlServer, CallersPastTheLimitAreTurnedAwayAndLaterOnesServed) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  ControlServer::Limits limits;
  limits.maxConnections = 2;
  Echo echo(path, limits);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(ConnectControlSocket(path));
    ASSERT_EQ(send(held.back(), "stream\n", 7, MSG_NOSIGNAL), 7);
  }
  // A connect can succeed while the caller still sits in the listen backlog, so the server's own
  // count shows when both places are taken.
  for (int i = 0; i < 200 && echo.server.ConnectionCount() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Ask(path, "status\n"), "");
  for (int fd : held)
    close(fd);
  // The places are free only once the server has noticed both ends close; asking earlier could be
  // turned away again.
  EXPECT_TRUE(echo.WaitGone(2));
  EXPECT_EQ(Ask(path, "status\n"), "got status\n");
}
