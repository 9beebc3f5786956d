#include "ProgramRun.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vpnd {

ProgramRun RunProgram(const std::vector<std::string>& args, std::string_view input, std::chrono::milliseconds limit,
                      std::size_t maxOutput) {
  ProgramRun result;
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang[] = "LANG=C";
  char* envp[] = {path, lang, nullptr};
  int in[2], out[2];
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
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  close(in[0]);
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
    pollfd p = {out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    if (result.output.size() < maxOutput)
      result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.ran = !result.timedOut && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  return result;
}

} // namespace vpnd
