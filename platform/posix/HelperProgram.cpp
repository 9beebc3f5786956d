#include "platform/HelperProgram.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ChildStart.h"
#include "platform/Folders.h"
#include "platform/common/HelperRunEnd.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The helper reads its whole request before it does anything else; one that
// doesn't within this time is stuck.
constexpr int kRequestTimeoutMs = 10000;

// Readable once EndHelperRuns was called: every run polls it beside its
// helper's descriptor. Made before main, so that the end needs no allocation
// and may come from a signal handler.
const int g_endFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
std::atomic<bool> g_ended{false};

thread_local HelperWaiter t_waiter;
// The calling thread's HelperCancel, -1 for none.
thread_local int t_cancelFd = -1;

using Stop = detail::HelperStop;

bool Readable(int fd) {
  if (fd < 0)
    return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

Stop StopNow(int cancelFd) {
  if (g_ended.load())
    return Stop::Ended;
  return Readable(cancelFd) ? Stop::Cancelled : Stop::None;
}

// Waits for events on fd, the end of all runs or the cancel; poll's result,
// with stop set when the run must stop.
int PollOrStop(int fd, short events, int timeoutMs, int cancelFd, Stop& stop) {
  pollfd p[3] = {{fd, events, 0}, {g_endFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
  const int r = poll(p, 3, timeoutMs);
  stop = StopNow(cancelFd);
  return r;
}

void CloseFd(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// The whole request, then the end of the helper's input. False when the
// helper stops reading (it died, or is stuck).
bool SendRequest(int fd, const std::string& text, Clock::time_point deadline, int cancelFd, Stop& stop) {
  size_t done = 0;
  while (done < text.size()) {
    const int left = MsLeft(deadline);
    if (left <= 0)
      return false;
    int r = PollOrStop(fd, POLLOUT, left, cancelFd, stop);
    if (stop != Stop::None)
      return false;
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    // A socket rather than a pipe: a helper that died is an error here, not
    // a SIGPIPE for the whole client.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return shutdown(fd, SHUT_WR) == 0;
}

using ReadOutcome = detail::HelperRead;

// The helper's output to its end, at most cap bytes; until the deadline when
// there is one, and until the runs are ended.
ReadOutcome ReadReply(int fd, size_t cap, std::string& text, const Clock::time_point* deadline, int cancelFd,
                      Stop& stop) {
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    const int left = deadline ? MsLeft(*deadline) : -1;
    if (deadline && left <= 0)
      return ReadOutcome::TimedOut;
    int r = PollOrStop(fd, POLLIN, left, cancelFd, stop);
    if (stop != Stop::None)
      return ReadOutcome::Stopped;
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return ReadOutcome::Failed;
    if (r == 0)
      return ReadOutcome::TimedOut;
    size_t have = text.size();
    text.resize(have + kChunk);
    ssize_t n = read(fd, text.data() + have, kChunk);
    text.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return ReadOutcome::Failed;
    if (n == 0)
      return ReadOutcome::Complete;
    if (text.size() > cap)
      return ReadOutcome::TooLarge;
  }
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts the helper with in and out as its input and output. Its end sends
// no SIGCHLD (exit signal 0; it is waited for with __WALL): SIGCHLD is the
// engines' child watches' business, and the worker threads' helpers ending
// at any moment would only add signals for them to look at. The child is a
// fork of the calling thread and makes only async-signal-safe calls before
// exec: every signal back to its default, none blocked, the descriptors in
// place, argv as its argument vector (made before the fork). The process id, or -1
// with error set.
pid_t SpawnQuietly(const char* path, char* const* argv, int in, int out, int& error) {
  // What exec would refuse is told here, where errno still reaches the caller.
  if (access(path, X_OK) != 0) {
    error = errno;
    return -1;
  }
  clone_args args{};
  args.exit_signal = 0;
  const long pid = syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) {
    error = errno;
    return -1;
  }
  if (pid > 0)
    return static_cast<pid_t>(pid);
  ResetSignalsForExec();
  // dup2 onto the same number would keep close-on-exec.
  auto place = [](int fd, int target) {
    return fd == target ? fcntl(fd, F_SETFD, 0) : dup2(fd, target);
  };
  if (place(in, STDIN_FILENO) < 0 || place(out, STDOUT_FILENO) < 0)
    _exit(127);
  execve(path, argv, environ);
  _exit(127);
}

} // namespace

int BeginHelperProgram(int argc, const char* name) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1)
    return kHelperExitNoReply;
  close_range(3, ~0u, 0);
  signal(SIGPIPE, SIG_IGN);
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s < request (started by SorvaneVPN)\n", name);
    return kHelperExitBadRequest;
  }
  return 0;
}

std::string HelperPath(const char* name, const char* variable) {
  const char* forced = std::getenv(variable);
  if (forced && *forced)
    return forced;
  std::string exe = ExecutablePath();
  size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + name;
}

void SetHelperWaiter(HelperWaiter waiter) {
  t_waiter = std::move(waiter);
}

void EndHelperRuns() {
  g_ended = true;
  if (g_endFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(g_endFd, &one, sizeof one);
  }
}

bool HelperRunsEnded() {
  return g_ended.load();
}

HelperCancel::HelperCancel() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HelperCancel::~HelperCancel() {
  if (m_fd >= 0)
    close(m_fd);
}

void HelperCancel::Cancel() {
  const uint64_t one = 1;
  if (m_fd >= 0)
    [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof one);
}

void HelperCancel::Reset() {
  uint64_t value = 0;
  if (m_fd >= 0)
    [[maybe_unused]] ssize_t n = read(m_fd, &value, sizeof value);
}

HelperCancelScope::HelperCancelScope(const HelperCancel& cancel) : m_previous(t_cancelFd) {
  t_cancelFd = cancel.Fd();
}

HelperCancelScope::~HelperCancelScope() {
  t_cancelFd = m_previous;
}

namespace {

HelperRun RunBlocking(const std::string& path, const std::vector<std::string>& args, std::string& request,
                      std::size_t cap, int timeoutMs, int cancelFd) {
  HelperRun run;
  auto wipe = [&request] {
    std::fill(request.begin(), request.end(), '\0');
    request.clear();
  };
  if (const Stop stop = StopNow(cancelFd); stop != Stop::None) {
    wipe();
    run.outcome = stop == Stop::Ended ? HelperRun::Outcome::Ended : HelperRun::Outcome::Cancelled;
    run.detail = stop == Stop::Ended ? "not started: the program is closing" : "not started: cancelled";
    return run;
  }
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    run.startError = strerror(errno);
    run.detail = run.startError;
    CloseFd(input[0]), CloseFd(input[1]);
    wipe();
    run.outcome = HelperRun::Outcome::NotStarted;
    return run;
  }
  int spawnError = 0;
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = SpawnQuietly(path.c_str(), argv.data(), input[1], output[1], spawnError);
  CloseFd(input[1]);
  CloseFd(output[1]);
  if (pid < 0) {
    CloseFd(input[0]);
    CloseFd(output[0]);
    wipe();
    run.startError = strerror(spawnError);
    run.detail = "can't be started: " + run.startError;
    run.outcome = HelperRun::Outcome::NotStarted;
    return run;
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(timeoutMs);
  Clock::time_point requestDeadline = start + std::chrono::milliseconds(kRequestTimeoutMs);
  if (timeoutMs > 0)
    requestDeadline = std::min(requestDeadline, end);
  Stop stop = Stop::None;
  const bool sent = SendRequest(input[0], request, requestDeadline, cancelFd, stop);
  wipe();
  CloseFd(input[0]);
  ReadOutcome read = sent                 ? ReadReply(output[0], cap, run.output, timeoutMs > 0 ? &end : nullptr,
                                                      cancelFd, stop)
                     : stop != Stop::None ? ReadOutcome::Stopped
                                          : ReadOutcome::Failed;
  CloseFd(output[0]);
  if (read != ReadOutcome::Complete)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }

  detail::FinishHelperRun(run, {stop, read, sent, WIFEXITED(status) && WEXITSTATUS(status) == 0,
                                DescribeStatus(status), cap, timeoutMs});
  return run;
}

} // namespace

HelperRun RunHelperProgram(const std::string& path, std::string& request, std::size_t cap, int timeoutMs) {
  return RunHelperProgram(path, {}, request, cap, timeoutMs);
}

HelperRun RunHelperProgram(const std::string& path, const std::vector<std::string>& args, std::string& request,
                           std::size_t cap, int timeoutMs) {
  // The cancel of the calling thread, whichever thread the run goes to.
  const int cancelFd = t_cancelFd;
  if (!t_waiter || HelperRunsEnded())
    return RunBlocking(path, args, request, cap, timeoutMs, cancelFd);
  // A copy: the waiter may run loops in which this thread's waiter changes.
  const HelperWaiter waiter = t_waiter;
  HelperRun run;
  waiter([&] { run = RunBlocking(path, args, request, cap, timeoutMs, cancelFd); });
  return run;
}

} // namespace platform
