#include "vpn/EngineProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include "base/KXLog.h"
#include "platform/ChildStart.h"

EngineProcesses::~EngineProcesses() {
  // A child still running keeps its watch, which reaps it after this owner
  // is gone: it must find nobody to tell.
  *m_self = nullptr;
}

namespace {

// What the system reported, as the handlers get it: the exit code, or minus
// the signal number.
int ExitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus))
    return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus))
    return -WTERMSIG(waitStatus);
  return -1;
}

// Who a child watch tells: gone with its owner, while the watch still reaps.
using Owner = std::shared_ptr<EngineProcesses*>;

} // namespace

long EngineProcesses::Start(const std::vector<wxString>& args, EngineEndHandler onEnd) {
  if (args.empty())
    return 0;
  std::vector<std::string> storage;
  storage.reserve(args.size());
  for (const wxString& arg : args)
    storage.emplace_back(arg.utf8_str());
  std::vector<char*> argv;
  for (std::string& arg : storage)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  // GLib's child watch rather than the framework's: the framework learns of
  // a child's end through its own signal bookkeeping, which is not safe
  // against a SIGCHLD that lands on another thread while it handles a
  // signal (the user's SIGTERM, the end of another child): the end was
  // lost and the program waited for an engine that had long ended.
  // A program that can't be run still gives a process that ends at once
  // and is reported with -1, as every failed start always was.
  int execFailed[2];
  if (pipe2(execFailed, O_CLOEXEC) != 0)
    return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    platform::ResetSignalsForExec();
    execvp(argv[0], argv.data());
    const int error = errno;
    [[maybe_unused]] ssize_t n = write(execFailed[1], &error, sizeof error);
    _exit(255);
  }
  close(execFailed[1]);
  if (pid < 0) {
    close(execFailed[0]);
    return 0;
  }
  int error = 0;
  ssize_t got;
  while ((got = read(execFailed[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(execFailed[0]);
  if (got > 0)
    LogMessage("The VPN engine %s can't be started: %s\n", storage[0].c_str(), strerror(error));
  m_running[pid] = Child{std::move(onEnd), got > 0};
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, reinterpret_cast<GChildWatchFunc>(&EngineProcesses::OnChildWatch),
                         new Owner(m_self), [](gpointer data) { delete static_cast<Owner*>(data); });
  return pid;
}

void EngineProcesses::OnChildWatch(int pid, int waitStatus, void* data) {
  g_spawn_close_pid(pid);
  EngineProcesses* self = **static_cast<Owner*>(data);
  if (!self)
    return;
  auto it = self->m_running.find(pid);
  if (it != self->m_running.end())
    self->OnEnded(pid, it->second.neverRan ? -1 : ExitCodeOf(waitStatus));
}

void EngineProcesses::Kill(long pid) {
  if (m_running.count(pid))
    kill(static_cast<pid_t>(pid), SIGTERM);
}

void EngineProcesses::Detach(long) {
  // The watch reaps every child and reports its end either way.
}

void EngineProcesses::WaitForEnds(int milliseconds) {
  // The child watches report on the main context, which nothing else turns
  // once the loop has ended.
  const gint64 deadline = g_get_monotonic_time() + gint64(milliseconds) * 1000;
  while (!m_running.empty() && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(20000);
  }
}

void EngineProcesses::OnEnded(long pid, int exitCode) {
  auto it = m_running.find(pid);
  if (it == m_running.end())
    return;
  Child ended = std::move(it->second);
  m_running.erase(it);
  if (ended.onEnd)
    ended.onEnd(pid, exitCode);
}
