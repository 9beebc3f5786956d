/*
 * Runs one helper program to its end and returns its exit status and combined output. The input is
 * written whole and closed first, then output is collected until the pipe ends, the time is up or
 * the cancel descriptor fires; the child is reaped in each case.
 */
#include "ProgramRun.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vpnd {

ProgramRun RunProgram(const std::vector<std::string>& args, std::string_view input, std::chrono::milliseconds limit,
                      std::size_t maxOutput, const std::vector<std::string>& environment, int cancelFd) {
  ProgramRun result;
  std::vector<std::string> all = args;
  // Built before fork, because the child of a threaded process may only make async-signal-safe
  // calls.
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& v : variables)
    envp.push_back(v.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  // Empty args leave just the null pointer, size 1, and return before a pipe is opened.
  if (argv.size() < 2 || pipe2(in, O_CLOEXEC) != 0)
    return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  // Without this the read below would never reach the end of the output.
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return result;
  }
  // Inputs are a few kilobytes (a ruleset, resolver records): the program
  // reads them whole before it answers.
  while (!input.empty()) {
    ssize_t n = write(in[1], input.data(), input.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p[2] = {{out[0], POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int ready = left.count() <= 0 ? 0 : poll(p, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    // Any event on cancelFd counts, a hangup included, and it wins over output that is ready at
    // the same moment.
    if (ready == 0 || (cancelFd >= 0 && p[1].revents)) {
      kill(pid, SIGKILL);
      (ready == 0 ? result.timedOut : result.cancelled) = true;
      break;
    }
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    // Output beyond the cap is read and dropped, so the program does not stall on a full pipe.
    if (result.output.size() < maxOutput)
      result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Exit 3 gives ran true and status 3. A crash gives ran true and status -1. A kill from the loop
  // above gives ran false.
  result.ran = !result.timedOut && !result.cancelled && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  return result;
}

} // namespace vpnd
