// The client's side of the transfer helper: several transfers at once, what
// reaches the helper (and what never does), and helpers that fail in every
// way the client must survive. Stand-in helpers are small shell scripts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <vector>

#include "ScopedEnvironment.h"
#include "ServiceFixture.h"
#include "TransferWire.h"
#include "service/KXHttpTransfer.h"
#include "service/ServiceUrls.h"

namespace {

// Pointing this variable at a script puts that script in the helper's place.
constexpr const char* kHelperVariable = "SORVANEVPN_TRANSFER_HELPER";
// Expected whenever a helper did start but left no usable reply, whatever went wrong inside it.
const std::string kBroken = "The transfer helper ended without a proper reply; the transfer failed.";

std::string Utf8(const wxString& text) {
  return std::string(text.utf8_str());
}

// An executable script in folder.
std::string Script(const TempFolder& folder, const std::string& name, const std::string& body) {
  const wxString path = folder.Write(name, "#!/bin/sh\n" + body);
  // Without the execute bit the script could not be started, and a test would see a start error
  // instead of the script's behaviour.
  chmod(path.utf8_str(), 0700);
  return Utf8(path);
}

} // namespace

TEST(TransferHelper, TransfersRunAtOnceFromSeveralThreads) {
  const wxString url = TestBaseUrl() + "/testconnection/text/";
  constexpr int kThreads = 4, kEach = 3;
  // One list for each thread, so the threads can add to them without a lock; they are read only
  // after the joins.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; url and failures outlive the
    // threads, which are joined below.
    threads.emplace_back([&url, &failures, t] {
      for (int i = 0; i < kEach; ++i) {
        FetchResult reply = FetchUrl(url, ProxySettings());
        if (reply.Failed() || reply.body != "Sorvane connection test: OK\n")
          failures[t].push_back(Utf8(reply.error) + " / " + reply.body);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // The message, and with it front(), is evaluated only when the check fails, so an empty list is
  // never asked for its first element.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
}

// The request goes on the helper's input, the proxy password with it; the
// helper's arguments and environment never carry it.
TEST(TransferHelper, SecretsReachTheHelperOnlyOnItsInput) {
  TempFolder folder;
  transfer::Reply canned;
  canned.ok = true;
  canned.body = "from the stand-in";
  // Encoded beforehand, so that the script only has to copy the file to its output.
  folder.Write("reply", transfer::EncodeReply(canned));
  const std::string dir = folder.Str();
  ScopedEnvironment env;
  // The first cat returns only at the end of the input, so the request is complete on disk before
  // any reply is sent. $0 is printed ahead of the arguments, one to a line, and /proc/$$/environ
  // holds the environment the shell was started with.
  env.Set(kHelperVariable, Script(folder, "helper",
                                  "cat >'" + dir + "/input'\n"
                                  "printf '%s\\n' \"$0\" \"$@\" >'" + dir + "/arguments'\n"
                                  "cat /proc/$$/environ >'" + dir + "/environment'\n"
                                  "cat '" + dir + "/reply'\n"));
  ProxySettings proxy;
  proxy.enabled = true;
  proxy.address = "127.0.0.1:3128";
  proxy.authEnabled = true;
  proxy.credentials = "user:Secret-Pa55";

  FetchResult reply = FetchUrl("https://api.example/list", proxy);
  ASSERT_FALSE(reply.Failed()) << reply.error;
  EXPECT_EQ(reply.body, "from the stand-in");

  // Decoding the saved input shows that the credentials arrived whole and in their own field, not
  // just somewhere in the bytes.
  auto request = transfer::DecodeRequest(ReadFile(folder.Path() + "input"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "https://api.example/list");
  EXPECT_EQ(request->proxyCredentials, "user:Secret-Pa55");
  EXPECT_EQ(request->extraCaFile, Utf8(ExtraCaFile()));
  EXPECT_EQ(ReadFile(folder.Path() + "arguments"), Utf8(folder.Path()) + "helper\n") << "the program alone";
  EXPECT_EQ(ReadFile(folder.Path() + "environment").find("Secret-Pa55"), std::string::npos);
}

TEST(TransferHelper, AHelperThatFailsFailsTheTransferAndNothingElse) {
  TempFolder folder;
  TransferLimits small;
  // 1024 bytes is the "1 kB" of the message below.
  small.maxBodyBytes = 1024;
  const std::string limit = "The server's reply is larger than the 1 kB allowed";
  struct Case {
    const char* name;
    std::string helper; // a script body; empty: no program there
    std::string fetchError;
    std::string uploadError;
  };
  // A good reply does not count when the exit code is not 0, and "body 50:cut" promises 50 bytes
  // but brings 3. The endless reply runs into the fetch's 1024-byte limit; the upload is given no
  // such limit and ends with the general message.
  const Case cases[] = {
      {"no program", "", "The transfer helper could not be started: No such file or directory",
       "The transfer helper could not be started: No such file or directory"},
      {"it crashes", "cat >/dev/null\nkill -SEGV $$\n", kBroken, kBroken},
      {"it ends at once, unread", "exit 0\n", kBroken, kBroken},
      {"it says nothing", "cat >/dev/null\n", kBroken, kBroken},
      {"it fails after a good reply", "cat >/dev/null\nprintf 'version 1:1\\nresult 2:ok\\n'\nexit 3\n", kBroken,
       kBroken},
      {"a broken reply", "cat >/dev/null\nprintf 'version 1:1\\nresult 2:ok\\nbody 50:cut'\n", kBroken, kBroken},
      {"nonsense", "cat >/dev/null\necho '<html>hello</html>'\n", kBroken, kBroken},
      {"a reply without end", "cat >/dev/null\nexec cat /dev/zero\n", limit, kBroken},
  };
  int n = 0;
  for (const Case& c : cases) {
    ScopedEnvironment env;
    // Each script gets a name of its own, helper1, helper2 and so on. An empty body writes none
    // and names a path where nothing exists.
    env.Set(kHelperVariable, c.helper.empty() ? Utf8(folder.Path()) + "missing"
                                              : Script(folder, "helper" + std::to_string(++n), c.helper));
    FetchResult reply = FetchUrl("https://api.example/list", ProxySettings(), small);
    EXPECT_TRUE(reply.Failed()) << c.name;
    EXPECT_TRUE(reply.body.empty()) << c.name;
    EXPECT_EQ(Utf8(reply.error), c.fetchError) << c.name;
    // An upload returns its error as text, unlike a fetch, which puts it in the result next to the
    // body.
    EXPECT_EQ(Utf8(UploadFile("https://api.example/bugreport/", folder.Path() + "report.zip", ProxySettings())),
              c.uploadError)
        << c.name;
  }
}
