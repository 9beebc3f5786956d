/*
 * Checks whom vpnd::Authorize admits when a group decides and when polkit does, and how
 * ResolveAuthority picks between the two. The group tests use made-up peers and the machine's own
 * account database. The polkit tests go through FakePolkit, where a shell script takes the place
 * of pkcheck, so its exit code, text and timing are the answer under test; their callers are real
 * processes, because a pid and its start time are looked at. Many checks also search the detail
 * text, so that the right verdict for the wrong reason fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "callers/Authorizer.h"
#include "ServiceShared.h"

using vpnd::AuthorizeConfig;
using vpnd::AuthorizeMode;
using vpnd::PeerIdentity;

namespace {

// The pid is a filler. Tests in which the process itself matters use Caller, which sets the pid
// and the start time.
PeerIdentity Peer(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  PeerIdentity p;
  p.pid = 1;
  p.uid = uid;
  p.gid = gid;
  p.groups = std::move(groups);
  return p;
}

} // namespace

// The account "daemon" (uid 1) and its group (gid 1) stand for a member and
// the group: Debian's base-passwd has them on every machine.
TEST(Authorizer, GroupDecidesWherePolkitDoesNot) {
  AuthorizeConfig config;
  config.mode = AuthorizeMode::Group;
  config.group = "daemon";
  // The detail is a fragment searched for in the answer's text. Uid 1 is a member whether gid 1 is
  // its primary group or one of {100, 1}. Uids 100004 and 0xfffe (65534) carry gid 1 as well and
  // are refused, because the account behind the uid has to belong to the group.
  struct Case {
    const char* what;
    PeerIdentity peer;
    bool allowed;
    const char* detail;
  } cases[] = {
      {"root itself", Peer(0, 0, {}), true, "root"},
      {"a member by the primary group", Peer(1, 1, {}), true, "member"},
      {"a member by a supplementary group", Peer(1, 100, {100, 1}), true, "member"},
      {"not a member", Peer(1, 100, {100}), false, "usermod -aG daemon"},
      // A uid in a user namespace of a member's (a subordinate uid) keeps
      // the member's groups; it has no account.
      {"a uid without an account carrying the group", Peer(100004, 100004, {1}), false, "not a member"},
      {"another account carrying the group", Peer(0xfffe, 1, {1}), false, "not a member"},
  };
  for (const Case& c : cases) {
    auto result = vpnd::Authorize(c.peer, config);
    EXPECT_EQ(result.allowed, c.allowed) << c.what << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.what << ": " << result.detail;
  }
}

// Without polkit no administrator's password is asked: what is an
// administrator's is root's, whatever the group.
TEST(Authorizer, WithoutPolkitAnAdministratorsActionIsRoots) {
  AuthorizeConfig config;
  config.mode = AuthorizeMode::Group;
  config.group = "daemon";
  // The same member is admitted when no action is named, so the refusal that follows comes from
  // the action alone. The -1 stands where a later test passes the descriptor that stops the wait.
  EXPECT_TRUE(vpnd::Authorize(Peer(1, 1, {}), config).allowed);
  auto member = vpnd::Authorize(Peer(1, 1, {}), config, -1, vpnd::kPolkitAlwaysOnAction);
  EXPECT_FALSE(member.allowed);
  EXPECT_NE(member.detail.find("root"), std::string::npos) << member.detail;
  EXPECT_TRUE(vpnd::Authorize(Peer(0, 0, {}), config, -1, vpnd::kPolkitAlwaysOnAction).allowed);
}

// Administrators are root and the accounts of the administrators' groups,
// as the account database lists them ("daemon", uid 1, is in its group 1).
TEST(Authorizer, AdministratorsAreRootAndTheirGroupsAccounts) {
  AuthorizeConfig config;
  config.administratorGroups = {"daemon"};
  EXPECT_TRUE(vpnd::IsAdministratorAccount(0, config));
  EXPECT_TRUE(vpnd::IsAdministratorAccount(1, config));
  EXPECT_FALSE(vpnd::IsAdministratorAccount(4242, config));
  // Uid 1 passed just above; with a group that does not exist it fails, while root needs no group.
  config.administratorGroups = {"no-such-group-sorvane"};
  EXPECT_FALSE(vpnd::IsAdministratorAccount(1, config));
  EXPECT_TRUE(vpnd::IsAdministratorAccount(0, config));
}

// A group name unknown to the machine must neither open the service to everybody nor shut root
// out.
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
  // There is nothing to run at this path. The caller carries gid 0, which must not help: with the
  // mode set to Polkit, a question that cannot be put is a no.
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
    // bind alone creates the socket's file. Nothing listens on it, and ResolveAuthority is
    // expected to take the bus as present all the same.
    ASSERT_EQ(bind(m_busFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // rmdir takes only an empty folder, so the files go first; a test that puts another file there
  // has to remove it itself.
  void TearDown() override {
    close(m_busFd);
    unlink(m_bus.c_str());
    unlink(m_pkcheck.c_str());
    rmdir(m_folder.c_str());
  }
  // The text stands in single quotes in the script, so it must hold no apostrophe. The file is
  // closed before use because Linux refuses to execute a file that is open for writing, and chmod
  // adds the execute bit that fopen does not give.
  void MakePkcheck(int code, const char* stderrText) {
    FILE* f = std::fopen(m_pkcheck.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\necho '%s' >&2\nexit %d\n", stderrText, code);
    std::fclose(f);
    chmod(m_pkcheck.c_str(), 0755);
  }
  std::string m_folder, m_pkcheck, m_bus;
  int m_busFd = -1;
};

// A peer as the service sees it at accept: this test process, or a child.
PeerIdentity Caller(pid_t pid, std::vector<gid_t> groups, bool withPidFd) {
  PeerIdentity p = Peer(4242, 4242, std::move(groups));
  p.pid = pid;
  // A pid can be given out again, but the next process has another start time. Call this while the
  // process is alive.
  p.startTime = vpnd::ProcessStartTime(pid);
  if (withPidFd)
    p.pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return p;
}

TEST_F(FakePolkit, WherePolkitDecidesOnlyItsYesAdmits) {
  struct Case {
    const char* what;
    int code;
    const char* output;
    bool allowed;
    const char* detail;
  } cases[] = {
      {"polkit says yes", 0, "", true, "polkit allows"},
      {"polkit says no to a group member", 1, "Not authorized.", false, "polkit does not allow"},
      {"authentication dismissed", 3, "", false, "polkit does not allow"},
      // A member of the group is not let in because polkit could not answer.
      {"polkit not running", 1, "Error checking for authorization", false, "cannot ask polkit"},
      {"no system bus", 126, "Error getting authority: Could not connect", false, "cannot ask polkit"},
  };
  for (const Case& c : cases) {
    // Exit code 1 comes twice: with "Not authorized." it is polkit's no, with "Error checking for
    // authorization" polkit gave no answer. Only the text on stderr tells them apart.
    MakePkcheck(c.code, c.output);
    AuthorizeConfig config;
    config.group = "root";
    config.pkcheck = m_pkcheck;
    config.systemBus = m_bus;
    // Makes sure that the script is what gets asked; if the group decided, the cases below would
    // prove nothing about polkit.
    ASSERT_EQ(vpnd::ResolveAuthority(config), AuthorizeMode::Polkit);
    auto result = vpnd::Authorize(Caller(getpid(), {0}, false), config);
    EXPECT_EQ(result.allowed, c.allowed) << c.what << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.what << ": " << result.detail;
  }
}

// Takes away the bus, then pkcheck, then neither. Last, a mode set to Group wins although polkit
// could be asked.
TEST_F(FakePolkit, TheGroupDecidesOnlyWherePolkitIsNotThere) {
  MakePkcheck(1, "Not authorized.");
  AuthorizeConfig config;
  config.pkcheck = m_pkcheck;
  config.systemBus = m_folder + "/no-bus";
  EXPECT_EQ(vpnd::ResolveAuthority(config), AuthorizeMode::Group);
  config.systemBus = m_bus;
  config.pkcheck = m_folder + "/no-pkcheck";
  EXPECT_EQ(vpnd::ResolveAuthority(config), AuthorizeMode::Group);
  config.pkcheck = m_pkcheck;
  EXPECT_EQ(vpnd::ResolveAuthority(config), AuthorizeMode::Polkit);
  config.mode = AuthorizeMode::Group;
  EXPECT_EQ(vpnd::ResolveAuthority(config), AuthorizeMode::Group);
}

// polkit's yes is for the process it was asked about: a caller that handed
// its connection on and ended (its pid free for another) is not admitted,
// whether it ended before the question or during it.
TEST_F(FakePolkit, ACallerThatEndsIsRefusedWhateverPolkitSays) {
  // Four rounds: the caller is known by its start time alone or by a pidfd too, and it is killed
  // before the question or by the script during it.
  for (bool withPidFd : {false, true}) {
    for (bool duringTheQuestion : {false, true}) {
      pid_t child = fork();
      if (child == 0) {
        pause();
        _exit(0);
      }
      // Taken while the child lives, so that the start time and the pidfd are those of the process
      // that then ends.
      PeerIdentity peer = Caller(child, {0}, withPidFd);
      if (withPidFd && peer.pidFd < 0)
        GTEST_SKIP() << "no pidfd_open on this kernel";
      std::string marker = m_folder + "/asked";
      FILE* f = std::fopen(m_pkcheck.c_str(), "w");
      // The script leaves its marker, kills the caller and still says yes, so in the "during"
      // rounds only a look at the caller after the answer can refuse it.
      std::fprintf(f, "#!/bin/sh\ntouch %s\nkill -9 %d\nsleep 0.2\nexit 0\n", marker.c_str(), child);
      std::fclose(f);
      chmod(m_pkcheck.c_str(), 0755);
      if (!duringTheQuestion) {
        kill(child, SIGKILL);
        // A killed child keeps its pid as a zombie until it is reaped; only now is the pid free.
        waitpid(child, nullptr, 0);
      }
      AuthorizeConfig config;
      config.pkcheck = m_pkcheck;
      config.systemBus = m_bus;
      auto result = vpnd::Authorize(peer, config);
      // Reaped only after the verdict: from the kill on the child was a zombie, and Authorize must
      // count that as ended too.
      if (duringTheQuestion)
        waitpid(child, nullptr, 0);
      std::string what = std::string(withPidFd ? "pidfd, " : "start time, ") + (duringTheQuestion ? "during" : "before");
      EXPECT_FALSE(result.allowed) << what << ": " << result.detail;
      EXPECT_NE(result.detail.find("ended"), std::string::npos) << what << ": " << result.detail;
      // A caller that is already gone must be refused without running the script at all.
      EXPECT_EQ(access(marker.c_str(), F_OK) == 0, duringTheQuestion) << what << ": polkit asked or not";
      unlink(marker.c_str());
    }
  }
}

TEST_F(FakePolkit, AQuestionWithoutAnAnswerEnds) {
  FILE* f = std::fopen(m_pkcheck.c_str(), "w");
  // exec puts sleep into the shell's own process, so killing the process that was started leaves
  // no sleep behind.
  std::fprintf(f, "#!/bin/sh\nexec sleep 30\n");
  std::fclose(f);
  chmod(m_pkcheck.c_str(), 0755);
  AuthorizeConfig config;
  config.pkcheck = m_pkcheck;
  config.systemBus = m_bus;
  config.pkcheckTime = std::chrono::milliseconds(300);
  auto result = vpnd::Authorize(Caller(getpid(), {0}, false), config);
  EXPECT_FALSE(result.allowed);
  EXPECT_NE(result.detail.find("no answer within"), std::string::npos) << result.detail;

  // The service's stop ends it at once.
  config.pkcheckTime = std::chrono::seconds(30);
  // The byte is written before the question, so the read end is ready from the start. The time
  // limit and the script's sleep are both 30 s, so an end within 10 s can come only from the stop.
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  auto started = std::chrono::steady_clock::now();
  result = vpnd::Authorize(Caller(getpid(), {0}, false), config, stop[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(result.allowed);
  EXPECT_NE(result.detail.find("stopping"), std::string::npos) << result.detail;
  close(stop[0]);
  close(stop[1]);
}

// Both ends of the pair belong to this process, so the peer read from one end must be the test
// itself.
TEST(Authorizer, TheKernelsWordIsTakenAtAccept) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  PeerIdentity peer;
  std::string error;
  ASSERT_TRUE(vpnd::ReadPeerIdentity(pair[0], &peer, &error)) << error;
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, getuid());
  EXPECT_EQ(peer.startTime, vpnd::ProcessStartTime(getpid()));
  EXPECT_TRUE(vpnd::CallerStillThere(peer));
  close(pair[0]);
  close(pair[1]);
}
