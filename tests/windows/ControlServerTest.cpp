/*
 * Runs a real ControlServer inside the test and talks to it as a client over its named pipe. Echo
 * owns the server and records, under one mutex, what the server's callbacks report. Caller is the
 * client's end with overlapped reads and writes, and Ask does one exchange from connecting to the
 * server's close. The tests set small limits, let callers behave well or badly, and then wait for
 * what Echo has recorded. These waits have a time limit, so an event that doesn't come fails the
 * test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "platform/ControlServer.h"
#include "platform/LocalCommand.h"

using platform::ConnectControlPipe;
using platform::ControlServer;

namespace {

using namespace std::chrono_literals;

// A server that echoes each request as "got <line>" and keeps the callers
// whose request was "stream" open; it records who went away.
class Echo {
public:
  // EXPECT and not ASSERT, which returns from the function and can't be used in a constructor. A
  // server that did not start is reported, and the test goes on.
  explicit Echo(const std::string& path, ControlServer::Limits limits = {}) {
    std::string error;
    EXPECT_TRUE(server.Start(
        path,
        [this](ControlServer::Id id, std::string line) {
          {
            // Held just for the record. Send and Finish are called without it, because the
            // callback for a caller that went away takes the same mutex and would deadlock if it
            // ran on this thread.
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(line);
          }
          server.Send(id, "got " + line + "\n");
          if (line == "stream") {
            std::lock_guard<std::mutex> lock(mutex);
            // Noted after Send, so when WaitStream returns an id, the "got stream" line has
            // already been handed to the server.
            streams.insert(id);
          } else {
            server.Finish(id);
          }
        },
        [this](ControlServer::Id id) {
          std::lock_guard<std::mutex> lock(mutex);
          gone.insert(id);
          // Wakes WaitGone; the streams are polled and need no signal.
          changed.notify_all();
        },
        &error, limits))
        << error;
  }
  // The server is the first member and so the last to be destroyed. Without this Stop, a callback
  // could still run when the mutex and the sets are already gone.
  ~Echo() { server.Stop(); }
  // Counts the callers gone since the start, those that got their answer as well as those that
  // left, so a later wait must include the earlier ones.
  bool WaitGone(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return gone.size() >= count; });
  }
  // A copy made under the lock, as the server may add to the list at the same time.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  // Tries 500 times, 10 ms apart, about 5 s in all, and returns 0 when no stream came. The lock is
  // released before the sleep so that the request callback can get in. It takes the lowest id in
  // the set, so an old stream has to be cleared before waiting for a new one.
  ControlServer::Id WaitStream() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!streams.empty())
          return *streams.begin();
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  ControlServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requests;
  std::set<ControlServer::Id> streams;
  std::set<ControlServer::Id> gone;
};

// The caller's end of the pipe (overlapped, as ConnectControlPipe opens it).
class Caller {
public:
  explicit Caller(const std::string& path) : m_pipe(static_cast<HANDLE>(ConnectControlPipe(path))) {}
  ~Caller() { Close(); }
  bool Connected() const { return m_pipe != nullptr; }
  HANDLE Handle() const { return m_pipe; }
  void Close() {
    if (m_pipe)
      CloseHandle(m_pipe);
    // Lets the destructor run after an explicit Close without closing the handle twice.
    m_pipe = nullptr;
  }
  bool Write(const std::string& text) {
    OVERLAPPED overlapped{};
    // A manual-reset event: an auto-reset one would be cleared by the wait below, before
    // GetOverlappedResult looks at it.
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    const bool started = WriteFile(m_pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &overlapped) ||
                         GetLastError() == ERROR_IO_PENDING;
    bool ok = started;
    if (started && WaitForSingleObject(overlapped.hEvent, 5000) != WAIT_OBJECT_0) {
      // Cancelling just asks for the end. The system may use overlapped until the write is really
      // over, so GetOverlappedResult below still waits for it before the function returns. ok
      // stays false even if the write got through after all.
      CancelIoEx(m_pipe, &overlapped);
      ok = false;
    }
    // Only a started write has a result to wait for.
    ok = started && GetOverlappedResult(m_pipe, &overlapped, &n, TRUE) && ok && n == text.size();
    CloseHandle(overlapped.hEvent);
    return ok;
  }
  // Everything until the server closes, or "<timeout>" after 5 s of nothing.
  std::string ReadAll() {
    std::string text;
    char buffer[4096];
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      const bool started =
          ReadFile(m_pipe, buffer, sizeof buffer, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING;
      bool timedOut = false;
      // The 5 s are for one read, not for the whole text, so a server that keeps sending is read
      // on.
      if (started && WaitForSingleObject(overlapped.hEvent, 5000) != WAIT_OBJECT_0) {
        CancelIoEx(m_pipe, &overlapped);
        timedOut = true;
      }
      // Waits for a cancelled read too, since buffer and overlapped are in use until it has ended.
      const bool ok = started && GetOverlappedResult(m_pipe, &overlapped, &n, TRUE);
      CloseHandle(overlapped.hEvent);
      if (timedOut)
        return text + "<timeout>";
      // The server closing its end shows up as a failed read, so this is the normal way out.
      if (!ok || n == 0)
        return text;
      text.append(buffer, n);
    }
  }

private:
  HANDLE m_pipe;
};

// An empty request sends nothing and just waits for the server to close. The texts in angle
// brackets can't be mistaken for an answer of Echo, which starts with "got ".
std::string Ask(const std::string& path, const std::string& request) {
  Caller caller(path);
  if (!caller.Connected())
    return "<no server>";
  if (!request.empty() && !caller.Write(request))
    return "<send failed>";
  return caller.ReadAll();
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // Larger than a TOKEN_USER, because the SID it points to is stored behind it in the same buffer.
  // The SID must be turned into text while the buffer exists.
  char buffer[256];
  DWORD size = sizeof buffer;
  GetTokenInformation(token, TokenUser, buffer, size, &size);
  CloseHandle(token);
  char* text = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::string sid = text ? text : "";
  // The conversion allocates the text with LocalAlloc. If it failed, text is still null, which
  // LocalFree accepts, and the result is empty.
  LocalFree(text);
  return sid;
}

} // namespace

TEST(ControlServerWin, AnswersManyCallersAtOnceOverThePipeOfTheUserAndItsSession) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  Echo echo(path);
  // The stand-in file where callers look for the channel, naming the pipe.
  ASSERT_TRUE(FileExists(path));
  const std::wstring name = platform::ControlPipeName(path);
  EXPECT_EQ(name.rfind(L"\\\\.\\pipe\\sorvanevpn-", 0), 0u);
  const std::string sid = CurrentUserSid();
  ASSERT_FALSE(sid.empty());
  // Widening char by char is enough here, as the text of a SID is plain ASCII.
  EXPECT_NE(name.find(std::wstring(sid.begin(), sid.end())), std::wstring::npos);
  // Either slash, any case: the same channel.
  std::string other = path;
  for (char& c : other)
    c = c == '/' ? '\\' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(platform::ControlPipeName(other), name);
  EXPECT_NE(platform::ControlPipeName(path + "2"), name);

  std::vector<std::thread> callers;
  // Given its full size before the threads start, so that no element moves while they write, each
  // to its own.
  std::vector<std::string> answers(20);
  for (size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = Ask(path, "status " + std::to_string(i) + "\r\nignored\n"); });
  // Joined before the answers are read; the threads also refer to path and answers on this stack.
  for (auto& caller : callers)
    caller.join();
  // The "\r" before the line end is no part of the request: "status 3\r\n" comes back as "got
  // status 3\n".
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], "got status " + std::to_string(i) + "\n");
  // Only the first line of each caller is a request.
  EXPECT_EQ(echo.Requests().size(), answers.size());
  EXPECT_TRUE(echo.WaitGone(answers.size()));

  // Echo's destructor stops the server once more, so Stop has to bear a second call.
  echo.server.Stop();
  EXPECT_FALSE(echo.server.IsRunning());
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(Ask(path, "status\n"), "<no server>");
}

TEST(ControlServerWin, ThePipeGrantsTheUserAloneAndASecondServerCannotTakeIt) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  Echo echo(path);
  Caller caller(path);
  ASSERT_TRUE(caller.Connected());
  PACL dacl = nullptr;
  // dacl points into this descriptor, so freeing the descriptor is enough.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(caller.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPSTR sddl = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &sddl, nullptr));
  const std::string text = sddl;
  LocalFree(sddl);
  LocalFree(descriptor);
  // One allowing entry, for the user, no inheritance from anywhere.
  EXPECT_EQ(text.rfind("D:P", 0), 0u) << text;
  EXPECT_NE(text.find(CurrentUserSid()), std::string::npos) << text;
  // In the text form each entry stands in its own parentheses, so counting "(" counts the entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '('), 1) << text;

  // The name is taken: a second server of the same path does not start,
  // and the first one keeps serving.
  ControlServer second;
  // The second server gets handlers that do nothing; what counts is that Start fails and says why.
  std::string error;
  EXPECT_FALSE(second.Start(
      path, [](ControlServer::Id, std::string) {}, nullptr, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Ask(path, "status\n"), "got status\n");
}

TEST(ControlServerWin, CallersThatSendNoUsableLineAreClosedWithoutARequest) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  ControlServer::Limits limits;
  // The line end counts too: 63 characters and "\n" make 64 and pass, 100 and "\n" do not.
  limits.maxLine = 64;
  limits.requestTimeoutMs = 300;
  Echo echo(path, limits);
  // Too long, cut off by the caller's end, nothing at all.
  EXPECT_EQ(Ask(path, std::string(100, 'x') + "\n"), "");
  // Ask keeps its end open while it reads, so it is up to the server to give up waiting for the
  // line end, here after 300 ms.
  EXPECT_EQ(Ask(path, "status"), "");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(path, ""), "");
  // Well above the 300 ms limit, yet below the 5 s after which ReadAll would give up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  // The longest line that fits is taken.
  EXPECT_EQ(Ask(path, std::string(63, 'y') + "\n"), "got " + std::string(63, 'y') + "\n");
  // The 63 characters were the one request; the three bad callers never reached the handler.
  EXPECT_EQ(echo.Requests().size(), 1u);
}

TEST(ControlServerWin, AStreamWhoseCallerLeftOrStoppedReadingIsDroppedWithoutWaiting) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  ControlServer::Limits limits;
  limits.maxQueued = 64 * 1024;
  Echo echo(path, limits);

  // A caller that goes away in the middle of its stream.
  auto leaving = std::make_unique<Caller>(path);
  ASSERT_TRUE(leaving->Connected());
  ASSERT_TRUE(leaving->Write("stream\n"));
  const ControlServer::Id first = echo.WaitStream();
  ASSERT_NE(first, 0u);
  // Closes the caller's handle. The wait that follows comes before Send, so the server has noticed
  // by then and must refuse the id.
  leaving.reset();
  EXPECT_TRUE(echo.WaitGone(1));
  EXPECT_FALSE(echo.server.Send(first, "more\n"));

  // A caller that never reads: sending never blocks, and it is dropped once
  // what waits for it passes the limit.
  {
    std::lock_guard<std::mutex> lock(echo.mutex);
    // WaitStream would otherwise return the first caller's id again.
    echo.streams.clear();
  }
  Caller stalled(path);
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(stalled.Write("stream\n"));
  const ControlServer::Id second = echo.WaitStream();
  ASSERT_NE(second, 0u);
  const std::string chunk(4096, 'z');
  const auto before = std::chrono::steady_clock::now();
  int sent = 0;
  // The limit of 64 KiB is 16 chunks, but the pipe may take some on top, so the test doesn't
  // expect an exact number. 10000 chunks, about 40 MB, is the bound that ends the loop if the
  // caller is not dropped.
  while (echo.server.Send(second, chunk) && sent < 10000)
    ++sent;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_LT(sent, 10000);
  // Two, because the caller that left earlier is counted as well.
  EXPECT_TRUE(echo.WaitGone(2));
  // Others are still served.
  EXPECT_EQ(Ask(path, "status\n"), "got status\n");
}

TEST(ControlServerWin, CallersPastTheLimitAreTurnedAwayAndLaterOnesServed) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  ControlServer::Limits limits;
  limits.maxConnections = 2;
  Echo echo(path, limits);
  std::vector<std::unique_ptr<Caller>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Caller>(path));
    ASSERT_TRUE(held.back()->Write("stream\n"));
  }
  // Waits up to 2 s until the server counts both callers. Without that, the third could come
  // before them and take a free place.
  for (int i = 0; i < 200 && echo.server.ConnectionCount() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  // Closed at once: before or after its request arrived, never answered.
  const std::string away = Ask(path, "status\n");
  EXPECT_TRUE(away.empty() || away == "<send failed>") << away;
  held.clear();
  // The places must be free again before the next caller asks, or it would be turned away too.
  EXPECT_TRUE(echo.WaitGone(2));
  EXPECT_EQ(Ask(path, "status\n"), "got status\n");
}

TEST(ControlServerWin, AFolderAtThePathIsNeverReplaced) {
  TempFolder folder;
  const std::string path = folder.Str() + "/taken";
  ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
  // Not an Echo, whose constructor expects the start to succeed.
  ControlServer server;
  std::string error;
  EXPECT_FALSE(server.Start(
      path, [](ControlServer::Id, std::string) {}, nullptr, &error));
  EXPECT_NE(error.find("not a file"), std::string::npos) << error;
  EXPECT_FALSE(server.IsRunning());
  RemoveDirectoryA(path.c_str());
}

// A second start asks the running client to come forward over the same pipe.
TEST(ControlServerWin, ASecondStartsRaiseIsAnswered) {
  TempFolder folder;
  const std::string path = folder.Str() + "/control";
  ControlServer server;
  std::string error;
  ASSERT_TRUE(server.Start(
      path,
      [&](ControlServer::Id id, std::string line) {
        const std::string_view request = line;
        // Compared with regard to case, so "raise" below gets "0". The client reports "1" as
        // Accepted and "0" as Refused.
        server.Send(id, request == "Raise" ? "1\n" : "0\n");
        server.Finish(id);
      },
      nullptr, &error))
      << error;
  EXPECT_EQ(platform::SendLocalCommand(path, "Raise", "Raise", 2000), platform::LocalCommandResult::Accepted);
  EXPECT_EQ(platform::SendLocalCommand(path, "raise", "raise", 2000), platform::LocalCommandResult::Refused);
  server.Stop();
  // With the server stopped the client must tell a missing server apart from a refusal.
  EXPECT_EQ(platform::SendLocalCommand(path, "Raise", "Raise", 2000), platform::LocalCommandResult::NoServer);
}
