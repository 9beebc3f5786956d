/*
 * Tests the resolver helper at two levels: its request parser on plain strings, and the whole
 * exchange over a Unix socket. For the second, a fixture runs a thread that answers one connection
 * after another and applies each request to a `target` file in a temporary folder, while the test
 * acts as the client and then inspects that file. The last test forks a child whose own view of
 * the resolver path is read-only, and lets its request travel through the same socket to the
 * thread in the parent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dns/DnsControl.h"
#include "dns/ResolverHelper.h"

using vpnd::ResolverRequest;

namespace {

// A file that cannot be opened reads as an empty string, so it shows up as a mismatch in the
// comparisons.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writing in place keeps the inode number, while replacing the file by a rename brings in another
// one. 0 means that stat failed.
ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A helper socket in a folder of the test's that serves each connection on
// `target`, as the socket-activated unit does on /etc/resolv.conf.
class Helper : public testing::Test {
protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Clearing the folder also removes a socket file
    // left by an earlier run with the same id, on which bind would fail.
    folder = testing::TempDir() + "resolver-helper-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    target = folder + "/resolv.conf";
    socketPath = folder + "/helper.sock";
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listenFd, 4), 0);
    // Started once the socket listens. `target` is set before this and left alone until the join,
    // so the thread can read it without a lock.
    server = std::thread([this] {
      while (true) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          return;
        vpnd::ServeResolverRequest(fd, target);
        close(fd);
      }
    });
  }
  void TearDown() override {
    // The shutdown makes the blocked accept4 fail, which ends the thread's loop; without it the
    // join would hang. The descriptor is closed after the join, so that the thread cannot call
    // accept4 on a number already given to something else.
    shutdown(listenFd, SHUT_RDWR);
    server.join();
    close(listenFd);
    std::filesystem::remove_all(folder);
  }
  bool Ask(ResolverRequest::Kind kind, const std::string& content = {}) {
    // Several tests search `error` for a phrase, which must not be one left from the request
    // before.
    error.clear();
    return vpnd::AskResolverHelper(socketPath, {kind, content}, &error);
  }

  std::string folder, target, socketPath, error;
  int listenFd = -1;
  std::thread server;
};

} // namespace

TEST(ResolverRequestWire, WholeOrNotAtAll) {
  struct Case {
    std::string input;
    // `ok` without `complete` means that more bytes may still finish the request; not `ok` means
    // that no further bytes can mend it. Kind and content are compared for complete requests alone
    // and are fillers in the other rows.
    bool ok, complete;
    ResolverRequest::Kind kind;
    std::string content;
  };
  using K = ResolverRequest::Kind;
  // Exactly 1048576 bytes, the most that is accepted. One more is refused on the header line
  // alone, before any content has come.
  const std::string big(1 << 20, 'x');
  const Case cases[] = {
      {"WRITE 5\nhello", true, true, K::Write, "hello"},
      {"CREATE 0\n", true, true, K::Create, ""},
      {"REMOVE\n", true, true, K::Remove, ""},
      {"WRITE " + std::to_string(big.size()) + "\n" + big, true, true, K::Write, big},
      {"WRITE 5\nhel", true, false, K::Write, ""},       // more to come
      {"WRITE", true, false, K::Write, ""},              // the line not yet whole
      {"WRITE 5\nhello!", false, false, K::Write, ""},   // bytes after the content
      {"REMOVE\nx", false, false, K::Write, ""},
      {"WRITE 1048577\n", false, false, K::Write, ""},   // over 1 MiB
      {"WRITE 05\nhello", false, false, K::Write, ""},
      {"WRITE -1\n", false, false, K::Write, ""},
      {"WRITE \n", false, false, K::Write, ""},
      {"write 1\nx", false, false, K::Write, ""},
      {"RENAME 1\nx", false, false, K::Write, ""},
      {std::string(40, 'A'), false, false, K::Write, ""}, // no newline in sight
  };
  for (const Case& c : cases) {
    ResolverRequest request;
    bool complete = false;
    std::string error;
    bool ok = vpnd::ParseResolverRequest(c.input, &request, &complete, &error);
    // Cut to 40 characters to keep the 1 MiB input out of a failure message.
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(ok, c.ok) << error;
    EXPECT_EQ(complete, c.complete);
    if (c.complete) {
      EXPECT_EQ(request.kind, c.kind);
      EXPECT_EQ(request.content, c.content);
      // Formatting the parsed request and parsing it again shows that both ends of the wire agree,
      // even on empty and full-size content.
      ResolverRequest again;
      EXPECT_TRUE(vpnd::ParseResolverRequest(vpnd::FormatResolverRequest(request), &again, &complete, &error));
      EXPECT_EQ(again.content, request.content);
    }
  }
}

// The steps depend on their order, since each one works on the file as the step before left it.
TEST_F(Helper, WritesInPlaceCreatesReadableAndRemoves) {
  ASSERT_TRUE(Ask(ResolverRequest::Kind::Create, "nameserver 198.19.1.1\n")) << error;
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Programs of other users resolve names too, so the new file has to be readable by all.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ino_t inode = st.st_ino;
  // CREATE never overwrites a file that is there.
  EXPECT_FALSE(Ask(ResolverRequest::Kind::Create, "nameserver 198.19.9.9\n"));
  EXPECT_NE(error.find("File exists"), std::string::npos) << error;
  ASSERT_TRUE(Ask(ResolverRequest::Kind::Write, "nameserver 198.19.2.2\n")) << error;
  EXPECT_EQ(Read(target), "nameserver 198.19.2.2\n");
  // The same inode shows that the file was rewritten and not replaced; a bind mount of it would
  // otherwise go on showing the old one.
  EXPECT_EQ(Inode(target), inode);
  ASSERT_TRUE(Ask(ResolverRequest::Kind::Remove)) << error;
  EXPECT_FALSE(std::filesystem::exists(target));
  // WRITE does not make a missing file: the answer says why.
  EXPECT_FALSE(Ask(ResolverRequest::Kind::Write, "x"));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(Helper, AMalformedOrCutRequestChangesNothing) {
  std::ofstream(target) << "original\n";
  // The first request announces 99 bytes and sends five, the second is a whole line with an
  // unknown verb. Ask takes a Kind and its content, so these need a raw socket.
  for (std::string bytes : {std::string("WRITE 99\nshort"), std::string("TRUNCATE\n")}) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Ends the input but leaves the other direction open for the answer. Without it the helper
    // could go on waiting for the missing 94 bytes.
    shutdown(fd, SHUT_WR);
    // Zeroed, and read with one byte to spare, so that the answer is a terminated string.
    char answer[128] = {};
    ssize_t n = read(fd, answer, sizeof answer - 1);
    close(fd);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(answer).rfind("ERROR ", 0), 0u) << answer;
    EXPECT_EQ(Read(target), "original\n");
  }
}

// The shipped unit: /etc/resolv.conf is read-only to the service. The direct
// write fails with "Read-only file system" and the helper does it; before,
// DNS was simply not applied.
TEST_F(Helper, AReadOnlyResolverFileIsWrittenThroughTheHelper) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace";
  std::ofstream(target) << "original\n";
  // The mounts are changed in the child alone. fork copies just the calling thread, so the helper
  // goes on serving in the parent.
  pid_t child = fork();
  if (child == 0) {
    // A read-only /etc/resolv.conf of this process's own; the helper (the
    // test's thread, outside) serves `target`.
    std::string placeholder = folder + "/read-only";
    std::ofstream(placeholder) << "read-only\n";
    // Mounts are made private first, or the bind could spread to the host. Read-only takes a
    // second call, because the kernel ignores MS_RDONLY on the first bind. Status 77 tells the
    // parent that this could not be set up.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(placeholder.c_str(), vpnd::kResolverHelperTarget, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, vpnd::kResolverHelperTarget, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(77);
    std::string why;
    vpnd::ResolverWriter direct;
    // Status 2 means that the direct write succeeded or failed for another reason, so the helper's
    // success would prove nothing.
    if (direct.Write(vpnd::kResolverHelperTarget, "x", false, &why) || why.find("Read-only") == std::string::npos)
      _exit(2);
    vpnd::ResolverWriter helped{socketPath};
    // The request carries no path, so the text lands in the helper's `target`. _exit skips the
    // fixture's cleanup, which would delete the shared folder and join a thread the child does not
    // have.
    _exit(helped.Write(vpnd::kResolverHelperTarget, "nameserver 198.19.3.3\n", false, &why) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "cannot make a mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(target), "nameserver 198.19.3.3\n");
}
