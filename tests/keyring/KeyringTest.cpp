// The password store against a real keyring: gnome-keyring-daemon on a
// private session bus of the test's own, unlocked, locked, absent or not
// answering. Every bus and daemon is started here and ended by its id. The
// process's session bus is chosen by its first call: ctest runs each test in
// a process of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>

#include "../unit/TestHelpers.h"
#include "base/KXSettings.h"
#include "base/PasswordStore.h"
#include "HelperKeyring.h"
#include "platform/Keyring.h"

namespace {

const char* kApplication = "SorvaneVPN";
const char* kUnavailableLine = "The system keyring can't be used";
const char* kMovedLine = "The password was moved from the settings file into the system keyring.";
// Passed to the keyrings as their time-out in milliseconds; the test with the silent service uses
// a shorter one.
constexpr int kTimeoutMs = 3000;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// A program of the test's, started with its own environment; ended by its
// id when the object goes.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input,
        bool readOutput) {
    // The output pair starts at -1 because it is only opened when readOutput asks for it.
    int in[2], out[2] = {-1, -1};
    // Close-on-exec keeps these pipe ends out of other programs the test starts. A stray copy of a
    // write end would keep its reader from ever seeing the end of the input.
    if (pipe2(in, O_CLOEXEC) != 0 || (readOutput && pipe2(out, O_CLOEXEC) != 0))
      return;
    // The arrays are built before the fork, so the child has little left to do before exec. They
    // point into the caller's strings, which outlive this constructor, and each needs a null
    // pointer at its end.
    std::vector<char*> args, vars;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& v : env)
      vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
      // Ends with the test, also when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal only covers a parent that dies after prctl. If the test ended between
      // fork and prctl, the child already has another parent, so it leaves by itself.
      if (getppid() != parent)
        _exit(127);
      // The copies made by dup2 do not carry close-on-exec, so they survive exec while the
      // original pipe ends are closed by it.
      dup2(in[0], STDIN_FILENO);
      if (readOutput)
        dup2(out[1], STDOUT_FILENO);
      execvpe(args[0], args.data(), vars.data());
      // Reached only when exec failed. _exit skips the exit handlers and the buffered output
      // copied from the test process, which would otherwise run or appear twice.
      _exit(127);
    }
    close(in[0]);
    // A password for --unlock; nothing for the others, whose input ends here.
    if (m_pid > 0 && !input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      ADD_FAILURE() << "could not hand " << argv[0] << " its input";
    // Closing the write end is what tells the program its input is complete; one that reads to the
    // end would wait forever otherwise.
    close(in[1]);
    if (readOutput) {
      // With the parent's own write end gone, read returns 0 once the program has closed its
      // output, and ReadLine can stop before its time is up.
      close(out[1]);
      m_output = out[0];
    }
  }
  ~Child() {
    Stop();
    if (m_output >= 0)
      close(m_output);
  }
  // A copy would signal and reap the same process and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the fork worked. A program that could not be executed also counts as started and
  // shows up as exit status 127 or as empty output.
  bool Started() const { return m_pid > 0; }
  // Its exit status, once it ended within timeout; -1 when it did not.
  int Wait(std::chrono::milliseconds timeout) {
    // The steady clock does not jump when the system time is set, so the wait keeps its length.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        // The process is reaped here and its id may be given to another one; -1 keeps Stop from
        // signalling that one.
        m_pid = -1;
        // An end by signal gives -1, the same as running out of time, so only a result of 0 or
        // more is a real exit status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // The first line it prints, within timeout.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    std::string line;
    // Without O_NONBLOCK a silent program would hold read, and the deadline below would never be
    // looked at.
    fcntl(m_output, F_SETFL, O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      char c;
      // One byte at a time, so nothing after the newline is taken out of the pipe.
      const ssize_t got = read(m_output, &c, 1);
      if (got == 1) {
        if (c == '\n')
          return line;
        line += c;
      } else if (got == 0) {
        // The output ended without a newline: what came so far is the line. It is empty when the
        // program printed nothing.
        return line;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Out of time: a line begun but not finished is dropped, so callers never get half an address
    // or half a password.
    return std::string();
  }
  void Stop() {
    if (m_pid <= 0)
      return;
    kill(m_pid, SIGTERM);
    // Up to 300 waits of 10 ms, about three seconds, for an orderly end. The loop also stops when
    // waitpid has reaped the process or reports an error.
    for (int i = 0; i < 300 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 0 means the process is still running. If the loop already reaped it, this call fails with -1
    // and no SIGKILL is sent to an id that is no longer ours.
    if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
  }

private:
  pid_t m_pid = -1;
  int m_output = -1;
};

// The test's own session bus. Without activation: only what the test starts
// answers on it.
class PrivateBus {
public:
  explicit PrivateBus(const TempFolder& folder) {
    // The configuration names no service directory, so the bus has nothing to start for a name
    // without an owner. The policy lets every name be owned, which the keyring daemon and
    // SilentService need to take theirs. The socket lies in the test's folder.
    const wxString config = folder.Write(
        "bus.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir=" +
                        folder.Str() +
                        "</listen><auth>EXTERNAL</auth>"
                        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                        "</busconfig>\n");
    // --nofork keeps the bus in the process Child knows, so ending that process ends the bus.
    // --print-address=1 writes the address to standard output, where ReadLine picks it up.
    m_daemon = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + std::string(config.utf8_str()), "--nofork",
                                 "--print-address=1"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, std::string(), true);
    if (m_daemon->Started())
      address = m_daemon->ReadLine(std::chrono::seconds(10));
  }

  // Asks the bus itself over a connection of its own, opened and closed for each call, so this
  // process's shared session bus is not chosen by it. A failed connection or a missing reply
  // counts as no owner.
  bool NameHasOwner(const char* name) const {
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection)
      return false;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A gboolean and not a bool: g_variant_get writes a whole int for "b".
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owned;
  }

  // Stays empty when the daemon could not be started or printed no address within ten seconds;
  // tests check it before they rely on the bus.
  std::string address;

private:
  // Ends the bus when it goes. Whatever uses the bus is declared after it in the tests, so it is
  // destroyed first.
  std::unique_ptr<Child> m_daemon;
};

// gnome-keyring's Secret Service on a bus, its keyrings under home. Unlocked
// with the login password given, else its login keyring stays locked.
class KeyringDaemon {
public:
  KeyringDaemon(const PrivateBus& bus, const TempFolder& home, bool unlock) {
    const std::string root = home.Str();
    // In the foreground the daemon stays the process that Child started and can end.
    std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock)
      argv.push_back("--unlock");
    // Every folder the daemon is told to use lies under home, away from the keyrings of the user
    // who runs the tests. --unlock takes the password from standard input up to its end, without a
    // newline.
    m_daemon = std::make_unique<Child>(
        argv,
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + root, "XDG_DATA_HOME=" + root + "/data",
                                 "XDG_CONFIG_HOME=" + root + "/config", "XDG_RUNTIME_DIR=" + root,
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus.address},
        unlock ? "login-password" : "", false);
    // The daemon is ready once it owns the name, not when its process exists. Up to 500 pauses of
    // 20 ms make about ten seconds, plus the time of the calls.
    for (int i = 0; i < 500 && !bus.NameHasOwner("org.freedesktop.secrets"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = bus.NameHasOwner("org.freedesktop.secrets");
  }

  bool running = false;

private:
  std::unique_ptr<Child> m_daemon;
};

// What secret-tool, libsecret's own command, finds for the user: an
// independent look into the keyring.
std::string LookUp(const PrivateBus& bus, const std::string& user) {
  // Finds an item by the attributes application and user, so the keyring under test must store
  // under these names. An item that isn't there gives an empty string, and so does a tool that
  // prints nothing in ten seconds.
  Child tool({"secret-tool", "lookup", "application", kApplication, "user", user},
             {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus.address}, std::string(), true);
  return tool.ReadLine(std::chrono::seconds(10));
}

// Takes the Secret Service's name on the bus and never answers a call.
class SilentService {
public:
  explicit SilentService(const PrivateBus& bus) {
    m_connection = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!m_connection)
      return;
    // Added before the name is requested, so no call can slip through in between. Only method
    // calls are dropped; replies still pass, or the answer to RequestName below would be lost.
    g_dbus_connection_add_filter(
        m_connection,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            // The filter owns the message, so one it swallows must be released here. Returning
            // null also keeps GDBus from answering with an error of its own, which would be an
            // answer.
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned = result == 1;
      g_variant_unref(reply);
    }
  }
  // Closing the connection also gives the name back to the bus.
  ~SilentService() {
    if (m_connection) {
      g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
      g_object_unref(m_connection);
    }
  }

  bool owned = false;

private:
  GDBusConnection* m_connection = nullptr;
};

// Reads the file from disk, so it shows what was really saved and not what the settings object
// remembers.
bool FileHolds(const TestSettings& config, const std::string& text) {
  return ReadFile(config.FilePath()).find(text) != std::string::npos;
}

// The session bus of this process from now on.
void UseBus(const std::string& address) {
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// A settings file through the store and keyring of a run: read it, sign in
// (keep what was typed), read it again, keep a newer one.
void RunWithoutSecretService(const char* settings) {
  // Begins before the store exists, so the warning is caught whichever call causes it.
  ScopedLog log;
  TempFolder folder;
  TestSettings config(folder, settings);
  auto keyring = platform::MakeSecretServiceKeyring(kApplication, kTimeoutMs);
  PasswordStore passwords(config, keyring.get());
  // The result is left unchecked because callers pass settings both with and without a password.
  // The call still matters: it is the first use of a keyring that can't be used.
  GetUserPassword(passwords, "");
  StorePasswordIfKept(passwords, "new pass");
  // The space typed in "new pass" is gone from the stored password. It has to come back from the
  // file, as the keyring takes nothing.
  EXPECT_EQ(GetUserPassword(passwords, ""), "newpass");
  StorePasswordIfKept(passwords, "newer pass");
  EXPECT_TRUE(FileHolds(config, "UserPassword=newerpass\n")) << ReadFile(config.FilePath());
  // Two reads and two stores have met the unusable keyring by now, yet the log names it only once.
  EXPECT_EQ(Count(log.Text(), kUnavailableLine), 1u) << log.Text();
  EXPECT_EQ(log.Text().find("newerpass"), std::string::npos);
}

// The client asks the keyring through its helper program; the helper asks
// it in process. Both ways must behave alike.
class SecretServiceKeyring : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (GetParam())
      setenv("SORVANEVPN_KEYRING_HELPER", SORVANE_KEYRING_HELPER, 1);
  }
  std::unique_ptr<platform::Keyring> Make(const std::string& application, int timeoutMs) const {
    return GetParam() ? MakeHelperKeyring(application, timeoutMs)
                      : platform::MakeSecretServiceKeyring(application, timeoutMs);
  }
};

// A keyring helper that is a shell script in folder.
std::unique_ptr<platform::Keyring> StandIn(const TempFolder& folder, const std::string& body) {
  // Each call overwrites the same file, so the script of the call before is gone.
  const wxString path = folder.Write("helper", "#!/bin/sh\n" + body);
  chmod(path.utf8_str(), 0700);
  setenv("SORVANEVPN_KEYRING_HELPER", path.utf8_str(), 1);
  return MakeHelperKeyring(kApplication, kTimeoutMs);
}

} // namespace

// Every TEST_P below runs twice, and the names tell a failure in process from one through the
// helper.
INSTANTIATE_TEST_SUITE_P(Ways, SecretServiceKeyring, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughTheHelper" : "InProcess";
                         });

TEST_P(SecretServiceKeyring, StoresLooksUpAndClearsWithoutTouchingOtherItems) {
  TempFolder home;
  PrivateBus bus(home);
  ASSERT_FALSE(bus.address.empty());
  KeyringDaemon daemon(bus, home, true);
  ASSERT_TRUE(daemon.running);
  UseBus(bus.address);
  auto keyring = Make(kApplication, kTimeoutMs);
  auto other = Make("OtherApp", kTimeoutMs);

  // An empty keyring that answers is NotFound, which must stay apart from Unavailable, the status
  // for one that can't be used.
  EXPECT_EQ(keyring->Lookup("alice").status, platform::KeyringStatus::NotFound);
  ASSERT_EQ(keyring->Store("alice", "first ünïcode").status, platform::KeyringStatus::Ok);
  EXPECT_EQ(keyring->Lookup("alice").secret, "first ünïcode");
  ASSERT_EQ(keyring->Store("alice", "second").status, platform::KeyringStatus::Ok) << "replaces";
  // A second user is stored next to the first: the keyring keeps one item per user. Keeping a
  // single account is left to PasswordStore, as the last test here shows.
  ASSERT_EQ(keyring->Store("bob", "bob's").status, platform::KeyringStatus::Ok);
  ASSERT_EQ(other->Store("alice", "not ours").status, platform::KeyringStatus::Ok);
  const platform::KeyringReply found = keyring->Lookup("alice");
  EXPECT_EQ(found.status, platform::KeyringStatus::Ok);
  EXPECT_EQ(found.secret, "second");
  EXPECT_EQ(LookUp(bus, "alice"), "second");

  // Clear takes no user: it deletes the items of every user of this application, alice's and bob's
  // alike.
  EXPECT_EQ(keyring->Clear().status, platform::KeyringStatus::Ok);
  EXPECT_EQ(keyring->Lookup("alice").status, platform::KeyringStatus::NotFound);
  EXPECT_EQ(keyring->Lookup("bob").status, platform::KeyringStatus::NotFound);
  EXPECT_EQ(other->Lookup("alice").secret, "not ours") << "another application's item stays";
  EXPECT_EQ(keyring->Clear().status, platform::KeyringStatus::Ok) << "nothing to delete is fine";
}

TEST_P(SecretServiceKeyring, ANameThatNeverAnswersIsGivenUpWithinTheTimeout) {
  TempFolder home;
  PrivateBus bus(home);
  ASSERT_FALSE(bus.address.empty());
  SilentService silent(bus);
  // Without the name the calls below could fail at once for lack of a service, and the time-out
  // would go untested.
  ASSERT_TRUE(silent.owned);
  UseBus(bus.address);
  auto keyring = Make(kApplication, 500);
  const auto start = std::chrono::steady_clock::now();
  const platform::KeyringReply looked = keyring->Lookup("alice");
  const platform::KeyringReply stored = keyring->Store("alice", "secret");
  const platform::KeyringReply cleared = keyring->Clear();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(looked.status, platform::KeyringStatus::Unavailable);
  EXPECT_EQ(stored.status, platform::KeyringStatus::Unavailable);
  EXPECT_EQ(cleared.status, platform::KeyringStatus::Unavailable);
  EXPECT_NE(looked.reason.find("no answer in time"), std::string::npos) << looked.reason;
  // Three time-outs of 500 ms make 1.5 seconds; the rest of the three is room for starting the
  // helper and for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(3)) << "three calls of at most half a second";
}

TEST_P(SecretServiceKeyring, NoSessionBusStartsNone) {
  TempFolder runtime;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With no address set, a bus socket in the runtime folder would be used instead. Pointing it at
  // an empty folder rules that out.
  setenv("XDG_RUNTIME_DIR", runtime.Str().c_str(), 1);
  const platform::KeyringReply none = Make(kApplication, kTimeoutMs)->Lookup("alice");
  EXPECT_EQ(none.status, platform::KeyringStatus::Unavailable);
  EXPECT_EQ(none.reason, "no session bus");
}

// A helper that is missing, fails or answers nonsense is a keyring that
// can't be used, and says why; the password goes only on its input.
TEST(KeyringHelper, HelpersThatFailAreAnUnavailableKeyring) {
  TempFolder folder;
  const struct {
    const char* body;
    const char* reason;
  } cases[] = {
      // Ended before or after taking the request, a race either way: the
      // reason names the status both times.
      {"exit 1\n", "exit status 1"},
      {"cat >/dev/null; echo nonsense\n", "a broken reply"},
      {"kill -9 $$\n", "signal 9"},
  };
  for (const auto& c : cases) {
    const platform::KeyringReply reply = StandIn(folder, c.body)->Lookup("alice");
    EXPECT_EQ(reply.status, platform::KeyringStatus::Unavailable) << c.body;
    EXPECT_NE(reply.reason.find("the keyring helper "), std::string::npos) << reply.reason;
    EXPECT_NE(reply.reason.find(c.reason), std::string::npos) << c.body << ": " << reply.reason;
  }
  // Making the keyring with a path that does not exist is no error yet; the reply to the first
  // request tells.
  setenv("SORVANEVPN_KEYRING_HELPER", (folder.Str() + "/missing").c_str(), 1);
  const platform::KeyringReply missing = MakeHelperKeyring(kApplication, kTimeoutMs)->Clear();
  EXPECT_EQ(missing.status, platform::KeyringStatus::Unavailable);
  EXPECT_NE(missing.reason.find("can't be started: No such file or directory"), std::string::npos) << missing.reason;

  // What the helper is given: its own path alone, an environment without the
  // password, the request with it on its input.
  const std::string seen = folder.Str() + "/seen";
  // The script writes its arguments and environment to one file and its input to another, then
  // answers as a helper would. The number before a colon is the length of the value: 2 for ok, and
  // 9 for pa55-w0rd in the request checked below.
  auto keyring = StandIn(folder, "{ echo \"$@\"; env; } > '" + seen + "-outside'; cat > '" + seen +
                                     "-input'; printf 'version 1:1\\nstatus 2:ok\\n'\n");
  EXPECT_EQ(keyring->Store("alice", "pa55-w0rd").status, platform::KeyringStatus::Ok);
  EXPECT_EQ(ReadFile(wxString::FromUTF8(seen + "-outside")).find("pa55-w0rd"), std::string::npos);
  EXPECT_NE(ReadFile(wxString::FromUTF8(seen + "-input")).find("secret 9:pa55-w0rd\n"), std::string::npos);
}

TEST(PasswordStoreWithKeyring, SavedPasswordIsInTheKeyringAndNotInTheFile) {
  TempFolder home;
  PrivateBus bus(home);
  KeyringDaemon daemon(bus, home, true);
  ASSERT_TRUE(daemon.running);
  UseBus(bus.address);
  // As the client has it: through the helper.
  setenv("SORVANEVPN_KEYRING_HELPER", SORVANE_KEYRING_HELPER, 1);
  auto keyring = MakeHelperKeyring(kApplication, kTimeoutMs);
  TempFolder folder;
  TestSettings config(folder, "UserName=alice@example.org\nSavePassword=Yes\n");
  PasswordStore passwords(config, keyring.get());
  StorePasswordIfKept(passwords, "typed pass");

  EXPECT_EQ(LookUp(bus, "alice@example.org"), "typedpass");
  EXPECT_FALSE(FileHolds(config, "UserPassword")) << ReadFile(config.FilePath());
  EXPECT_FALSE(FileHolds(config, "typedpass"));
  // The next run reads it from there.
  TestSettings reopened(folder, ReadFile(config.FilePath()));
  PasswordStore next(reopened, keyring.get());
  EXPECT_EQ(GetUserPassword(next, ""), "typedpass");
}

TEST(PasswordStoreWithKeyring, AClearPasswordInAnOldFileMovesOnce) {
  ScopedLog log;
  TempFolder home;
  PrivateBus bus(home);
  KeyringDaemon daemon(bus, home, true);
  ASSERT_TRUE(daemon.running);
  UseBus(bus.address);
  auto keyring = platform::MakeSecretServiceKeyring(kApplication, kTimeoutMs);
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\nUserPassword=old clear\nProxyHost=web.lan\n");
  // The first run finds the password in the file and moves it; the second has only the keyring to
  // read it from. The message about the move must therefore appear once, not twice.
  for (int run = 0; run < 2; ++run) {
    PasswordStore passwords(config, keyring.get());
    EXPECT_EQ(GetUserPassword(passwords, ""), "oldclear") << run;
  }
  EXPECT_EQ(LookUp(bus, "alice"), "oldclear");
  EXPECT_FALSE(FileHolds(config, "UserPassword"));
  EXPECT_TRUE(FileHolds(config, "ProxyHost=web.lan"));
  EXPECT_EQ(Count(log.Text(), kMovedLine), 1u) << log.Text();
  EXPECT_EQ(log.Text().find("oldclear"), std::string::npos);
}

TEST(PasswordStoreWithKeyring, NoSessionBusKeepsItInTheFile) {
  TempFolder runtime;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", runtime.Str().c_str(), 1);
  RunWithoutSecretService("UserName=alice\nUserPassword=file pass\n");
}

TEST(PasswordStoreWithKeyring, NothingAnsweringKeepsItInTheFile) {
  TempFolder home;
  PrivateBus bus(home);
  ASSERT_FALSE(bus.address.empty());
  // This bus works but nobody owns the Secret Service's name on it, a different failure from
  // having no bus at all.
  UseBus(bus.address);
  RunWithoutSecretService("UserName=alice\nUserPassword=file pass\n");
}

TEST(PasswordStoreWithKeyring, ALockedKeyringKeepsItInTheFileAndStaysLocked) {
  // A login keyring made with an item, then opened again without its
  // password: unlocking it would prompt.
  TempFolder home;
  {
    // The first bus and daemon live only in this block. They have ended when the second daemon
    // opens the same home, so two daemons never share the keyring files.
    TempFolder firstFolder;
    PrivateBus first(firstFolder);
    KeyringDaemon unlocked(first, home, true);
    ASSERT_TRUE(unlocked.running);
    Child store({"secret-tool", "store", "--label=earlier", "application", kApplication, "user", "alice"},
                {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + first.address}, "from before", false);
    // secret-tool must have finished before the block ends, or the daemon could be stopped without
    // the item.
    ASSERT_EQ(store.Wait(std::chrono::seconds(10)), 0);
  }
  TempFolder busFolder;
  PrivateBus bus(busFolder);
  KeyringDaemon locked(bus, home, false);
  ASSERT_TRUE(locked.running);
  UseBus(bus.address);
  // Once with no password in the file and once with one. Each run has its own log and store, so
  // each expects the warning once.
  RunWithoutSecretService("UserName=alice\n");
  RunWithoutSecretService("UserName=alice\nUserPassword=file pass\n");
}

TEST(PasswordStoreWithKeyring, ForgetRemovesItFromTheKeyringAndTheFile) {
  TempFolder home;
  PrivateBus bus(home);
  KeyringDaemon daemon(bus, home, true);
  ASSERT_TRUE(daemon.running);
  UseBus(bus.address);
  auto keyring = platform::MakeSecretServiceKeyring(kApplication, kTimeoutMs);
  // Stored past PasswordStore, as if another account had been used before; saving alice's password
  // below has to remove it.
  ASSERT_EQ(keyring->Store("earlier-user", "left over").status, platform::KeyringStatus::Ok);
  TempFolder folder;
  TestSettings config(folder, "UserName=alice\n");
  PasswordStore passwords(config, keyring.get());
  passwords.Store("pass");
  ASSERT_EQ(LookUp(bus, "alice"), "pass");
  EXPECT_EQ(LookUp(bus, "earlier-user"), "") << "one account at a time";
  // A password a run without the keyring left in the file goes as well.
  WriteSetting(config, kx::key::UserPassword, "from a run without keyring");
  passwords.Forget();
  EXPECT_EQ(LookUp(bus, "alice"), "");
  EXPECT_FALSE(FileHolds(config, "UserPassword"));
  // Nothing may come back from the keyring, from the file or from what this PasswordStore object
  // has seen before.
  EXPECT_EQ(GetUserPassword(passwords, ""), "");
}
