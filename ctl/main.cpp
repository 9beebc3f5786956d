// sorvanevpnctl: drives the user's running SorvaneVPN client over its
// owner-only single-instance socket (a named pipe on Windows). The client carries out every command
// with the tray menu's own code; this program only asks and shows.

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "ClientLink.h"
#include "CtlLogic.h"
#include "CtlTranslate.h"

namespace {

using namespace ctl;
using Clock = std::chrono::steady_clock;

// The longest line the client sends (a large location list).
constexpr size_t kMaxAnswerLine = 16u << 20;
// How long a plain command waits for its answer.
constexpr int kAnswerTimeoutMs = 10000;
// How long --start waits for the client to come up.
constexpr int kStartTimeoutMs = 30000;

bool ConnectToClient(ClientLink& link) {
  return link.Connect(SORVANE_VERSION_SHORT);
}

// Reads one line (bounded); false at the end, on an error or after the
// deadline (none when timeoutMs < 0).
class LineReader {
public:
  explicit LineReader(ClientLink& link) : m_link(link) {}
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
        wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (wait <= 0)
          return TimedOut;
      }
      const ClientLink::Read r = m_link.ReadSome(&m_buffer, wait);
      if (r == ClientLink::Read::TimedOut)
        return TimedOut;
      if (r == ClientLink::Read::End)
        return End;
    }
  }

private:
  ClientLink& m_link;
  std::string m_buffer;
};

void Say(const std::string& text) {
  fputs(text.c_str(), stdout);
  // The reader went away (a pipe into "head"): nothing more to do.
  if (fflush(stdout) != 0 || ferror(stdout))
    std::_Exit(kExitOk);
}

void Complain(const std::string& text) {
  fprintf(stderr, "sorvanevpnctl: %s\n", text.c_str());
}

// The client beside this program (a build tree), else where it is
// installed; SORVANEVPN_CLIENT names another.
std::string ClientProgram() {
  if (const char* named = getenv("SORVANEVPN_CLIENT"); named && *named)
    return named;
  return FindClientProgram(OwnFolder(), SORVANE_CLIENT_FROM_CTL);
}

// Starts the client and waits until it answers.
bool StartClient(ClientLink& link) {
  const std::string program = ClientProgram();
  ClientStart client;
  std::string error;
  if (!client.Start(program, &error)) {
    Complain(error);
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    if (client.Ended()) {
      // A second start ends at once when another one came up first.
      if (ConnectToClient(link))
        return true;
      Complain(Format(_("the client %s ended at its start"), program));
      return false;
    }
    if (ConnectToClient(link)) {
      // Up once it answers: the channel exists a moment before the loop runs.
      LineReader reader(link);
      std::string line;
      const bool answered = link.Send("status\n") && reader.Next(&line, 2000) == LineReader::Line;
      link.Close();
      if (answered)
        return ConnectToClient(link);
    }
    SleepMs(100);
  }
  Complain(Format(_("the client %s did not come up within 30 s"), program));
  return false;
}

int Run(const Options& options) {
  ClientLink link;
  if (!ConnectToClient(link) && options.start && !StartClient(link))
    return kExitStartFailed;
  if (!link.IsOpen()) {
    Complain(_("no SorvaneVPN client runs for this user (start it, or use --start)"));
    return kExitNoClient;
  }
  if (!link.Send(RequestLine(options))) {
    link.Close();
    Complain(_("the client closed the connection"));
    return kExitLost;
  }
  LineReader reader(link);
  std::string line;
  Answer answer;
  const bool streaming = options.follow || options.wait;
  auto lost = [&]() {
    link.Close();
    Complain(_("the client closed the connection"));
    return kExitLost;
  };

  // The first answer.
  // The network test's first item may take as long as its transfers.
  const LineReader::Result first = reader.Next(&line, options.command == "network-test" ? -1 : kAnswerTimeoutMs);
  if (first == LineReader::TimedOut) {
    link.Close();
    Complain(_("the client does not answer"));
    return kExitLost;
  }
  if (first != LineReader::Line || !ParseAnswer(line, &answer))
    return lost();
  if (answer.type == "error") {
    link.Close();
    if (options.json)
      Say(line + "\n");
    fputs(ErrorText(answer).c_str(), stderr);
    return kExitFailed;
  }

  if (options.command == "status" && !options.follow) {
    link.Close();
    Say(options.json ? line + "\n" : StatusLine(answer.status) + "\n");
    return kExitOk;
  }
  if (options.command == "locations") {
    link.Close();
    if (answer.type != (options.search ? "search" : "locations"))
      return lost();
    if (options.json)
      Say(line + "\n");
    else
      Say(options.search ? SearchText(line, options.keysOnly) : LocationsText(line, options.keysOnly));
    return kExitOk;
  }
  if (options.command == "favorite") {
    link.Close();
    if (options.action == "list") {
      if (answer.type != "favorites")
        return lost();
      Say(options.json ? line + "\n" : FavoritesText(line, options.keysOnly));
      return kExitOk;
    }
    if (answer.type != "result")
      return lost();
    Say(FavoriteResultLine(line));
    return kExitOk;
  }
  if (options.command == "network-test") {
    // Each item as it ends, then the end; the client's window stays open.
    for (;;) {
      if (answer.type == "network-test-end") {
        link.Close();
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
    link.Close();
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
          link.Close();
          Say(StatusLine(answer.status) + "\n");
          return kExitOk;
        }
        if (verdict == WaitVerdict::Failed) {
          link.Close();
          Complain(goal.connected ? Format(_("not connected: %s"), reason) : reason);
          return kExitNotConnected;
        }
      }
    }
    int left = -1;
    if (options.waitSeconds) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        link.Close();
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
#ifdef _WIN32
  // The answers are UTF-8, and so is what this program prints.
  SetConsoleOutputCP(CP_UTF8);
#else
  setlocale(LC_ALL, "");
  // The catalog of the build tree (beside bin/), else the installed one.
  const std::string folder = OwnFolder();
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
#endif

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
