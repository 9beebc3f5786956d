// sorvanevpnctl: drives the user's running SorvaneVPN client over its
// owner-only single-instance socket. The client carries out every command
// with the tray menu's own code; this program only asks and shows.

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libintl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CtlLogic.h"
#include "platform/ControlServer.h"
#include "platform/Folders.h"

#define _(text) dgettext("sorvanevpn", text)

namespace {

using namespace ctl;
using Clock = std::chrono::steady_clock;

// The longest line the client sends (a large location list).
constexpr size_t kMaxAnswerLine = 16u << 20;
// How long a plain command waits for its answer.
constexpr int kAnswerTimeoutMs = 10000;
// How long --start waits for the client to come up.
constexpr int kStartTimeoutMs = 30000;

// The client's sockets: "sorvanevpn" and the version, then the user's name,
// in the user's owner-only run-time folder.
std::vector<std::string> ClientSockets() {
  std::vector<std::string> found;
  const std::string folder = platform::RuntimeFolder();
  if (folder.empty())
    return found;
  const std::string prefix = std::string("sorvanevpn") + SORVANE_VERSION_SHORT;
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return found;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0)
      continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid())
      found.push_back(path);
  }
  closedir(dir);
  return found;
}

int ConnectToClient() {
  for (const std::string& path : ClientSockets()) {
    const int fd = platform::ConnectControlSocket(path);
    if (fd >= 0)
      return fd;
  }
  return -1;
}

// Reads one line (bounded); false at the end, on an error or after the
// deadline (none when timeoutMs < 0).
class LineReader {
public:
  explicit LineReader(int fd) : m_fd(fd) {}
  enum Result { Line, End, TimedOut };
  Result Next(std::string* line, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      const size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        *line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return Line;
      }
      if (m_buffer.size() > kMaxAnswerLine)
        return End;
      int wait = -1;
      if (timeoutMs >= 0) {
        wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (wait <= 0)
          return TimedOut;
      }
      pollfd p{m_fd, POLLIN, 0};
      const int r = poll(&p, 1, wait);
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        return End;
      if (r == 0)
        return TimedOut;
      char chunk[65536];
      const ssize_t n = read(m_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return End;
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }

private:
  int m_fd;
  std::string m_buffer;
};

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Say(const std::string& text) {
  fputs(text.c_str(), stdout);
  // The reader went away (a pipe into "head"): nothing more to do.
  if (fflush(stdout) != 0 || ferror(stdout))
    _exit(kExitOk);
}

void Complain(const std::string& text) {
  fprintf(stderr, "sorvanevpnctl: %s\n", text.c_str());
}

// The client beside this program (a build tree), else in its private
// folder; SORVANEVPN_CLIENT names another.
std::string ClientProgram() {
  if (const char* named = getenv("SORVANEVPN_CLIENT"); named && *named)
    return named;
  std::string self = platform::ExecutablePath();
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  for (const std::string& candidate : {folder + "SorvaneVPN", folder + SORVANE_CLIENT_FROM_CTL})
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  return folder + SORVANE_CLIENT_FROM_CTL;
}

// Starts the client in a session of its own and waits until it answers.
int StartClient() {
  const std::string program = ClientProgram();
  const pid_t pid = fork();
  if (pid < 0) {
    Complain(strerror(errno));
    return -1;
  }
  if (pid == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A second start ends at once when another one came up first.
      const int fd = ConnectToClient();
      if (fd >= 0)
        return fd;
      Complain(Format(_("the client %s ended at its start"), program));
      return -1;
    }
    const int fd = ConnectToClient();
    if (fd >= 0) {
      // Up once it answers: the socket exists a moment before the loop runs.
      LineReader reader(fd);
      std::string line;
      if (SendAll(fd, "status\n") && reader.Next(&line, 2000) == LineReader::Line) {
        close(fd);
        return ConnectToClient();
      }
      close(fd);
    }
    usleep(100 * 1000);
  }
  Complain(Format(_("the client %s did not come up within 30 s"), program));
  return -1;
}

int Run(const Options& options) {
  int fd = ConnectToClient();
  if (fd < 0 && options.start) {
    fd = StartClient();
    if (fd < 0)
      return kExitStartFailed;
  }
  if (fd < 0) {
    Complain(_("no SorvaneVPN client runs for this user (start it, or use --start)"));
    return kExitNoClient;
  }
  if (!SendAll(fd, RequestLine(options))) {
    close(fd);
    Complain(_("the client closed the connection"));
    return kExitLost;
  }
  LineReader reader(fd);
  std::string line;
  Answer answer;
  const bool streaming = options.follow || options.wait;
  auto lost = [&]() {
    close(fd);
    Complain(_("the client closed the connection"));
    return kExitLost;
  };

  // The first answer.
  // The network test's first item may take as long as its transfers.
  const LineReader::Result first = reader.Next(&line, options.command == "network-test" ? -1 : kAnswerTimeoutMs);
  if (first == LineReader::TimedOut) {
    close(fd);
    Complain(_("the client does not answer"));
    return kExitLost;
  }
  if (first != LineReader::Line || !ParseAnswer(line, &answer))
    return lost();
  if (answer.type == "error") {
    close(fd);
    if (options.json)
      Say(line + "\n");
    fputs(ErrorText(answer).c_str(), stderr);
    return kExitFailed;
  }

  if (options.command == "status" && !options.follow) {
    close(fd);
    Say(options.json ? line + "\n" : StatusLine(answer.status) + "\n");
    return kExitOk;
  }
  if (options.command == "locations") {
    close(fd);
    if (answer.type != "locations")
      return lost();
    Say(options.json ? line + "\n" : LocationsText(line, options.keysOnly));
    return kExitOk;
  }
  if (options.command == "network-test") {
    // Each item as it ends, then the end; the client's window stays open.
    for (;;) {
      if (answer.type == "network-test-end") {
        close(fd);
        if (options.json)
          Say(line + "\n");
        else if (!answer.testCompleted)
          Complain(_("the network test did not run to its end"));
        return answer.testOk && answer.testCompleted ? kExitOk : kExitFailed;
      }
      if (answer.type == "network-test-item")
        Say(options.json ? line + "\n" : TestItemLine(answer) + "\n");
      // The test may take minutes: its transfers have their own limits.
      if (reader.Next(&line, -1) != LineReader::Line || !ParseAnswer(line, &answer))
        return lost();
    }
  }
  if (!streaming) {
    close(fd);
    return answer.type == "result" ? kExitOk : kExitLost;
  }

  // A stream: status lines, until the goal of --wait or the end.
  WaitGoal goal;
  if (options.follow) {
    if (answer.type != "status")
      return lost();
  } else {
    goal.connected = options.command != "disconnect";
    goal.key = answer.resultKey;
    if (reader.Next(&line, kAnswerTimeoutMs) != LineReader::Line || !ParseAnswer(line, &answer))
      return lost();
  }
  const auto deadline = Clock::now() + std::chrono::seconds(options.waitSeconds.value_or(0));
  for (;;) {
    if (answer.type == "status") {
      if (options.follow) {
        Say(options.json ? line + "\n" : StatusLine(answer.status) + "\n");
      } else {
        std::string reason;
        const WaitVerdict verdict = JudgeWait(goal, answer.status, &reason);
        if (verdict == WaitVerdict::Done) {
          close(fd);
          Say(StatusLine(answer.status) + "\n");
          return kExitOk;
        }
        if (verdict == WaitVerdict::Failed) {
          close(fd);
          Complain(goal.connected ? Format(_("not connected: %s"), reason) : reason);
          return kExitNotConnected;
        }
      }
    }
    int left = -1;
    if (options.waitSeconds) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        close(fd);
        Complain(Format(_("still not there after %s s; the client goes on"), std::to_string(*options.waitSeconds)));
        return kExitTimeout;
      }
    }
    const LineReader::Result next = reader.Next(&line, left);
    if (next == LineReader::TimedOut)
      continue;
    if (next != LineReader::Line || !ParseAnswer(line, &answer))
      return lost();
  }
}

} // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  // The catalog of the build tree (beside bin/), else the installed one.
  const std::string self = platform::ExecutablePath();
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  for (const std::string& locale : {folder + "../locale", folder + SORVANE_LOCALE_FROM_CTL}) {
    struct stat st;
    if (stat(locale.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      bindtextdomain("sorvanevpn", locale.c_str());
      break;
    }
  }
  bind_textdomain_codeset("sorvanevpn", "UTF-8");
  // A reader of the stream that goes away ends this program quietly.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<Options> options = ParseArguments(args, &error);
  if (!options) {
    Complain(error);
    fputs(_("Try \"sorvanevpnctl --help\".\n"), stderr);
    return kExitUsage;
  }
  if (options->help) {
    Say(HelpText(options->command == "help" ? "" : options->command));
    return kExitOk;
  }
  return Run(*options);
}
