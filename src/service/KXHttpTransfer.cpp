#include "service/KXHttpTransfer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/intl.h>

#include "TransferWire.h"
#include "base/KXLog.h"
#include "base/KXVersion.h"
#include "platform/ChildStart.h"
#include "platform/Folders.h"
#include "service/ServiceUrls.h"

extern char** environ;

namespace {

constexpr const char* kHelperName = "sorvanevpn-transfer";
constexpr const char* kHelperVariable = "SORVANEVPN_TRANSFER_HELPER";
// The helper reads its whole request before it does anything else; one that
// doesn't within this time is stuck.
constexpr int kRequestTimeoutMs = 10000;

// Beside the executable (the build tree's bin/, the package's private
// folder), unless the environment names another.
std::string HelperPath() {
  const char* forced = std::getenv(kHelperVariable);
  if (forced && *forced)
    return forced;
  std::string exe = platform::ExecutablePath();
  size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + kHelperName;
}

transfer::Request MakeRequest(transfer::Operation operation, const wxString& url, const ProxySettings& proxy,
                              const TransferLimits& limits) {
  transfer::Request request;
  request.operation = operation;
  request.url = url.utf8_str();
  request.proxyEnabled = proxy.enabled;
  if (proxy.enabled) {
    request.proxyAddress = proxy.address.utf8_str();
    request.proxyType = !proxy.isSocks ? transfer::ProxyType::Http
                        : proxy.isSocks4 ? transfer::ProxyType::Socks4
                                         : transfer::ProxyType::Socks5;
    request.proxyAuth = proxy.authEnabled;
    if (proxy.authEnabled)
      request.proxyCredentials = proxy.credentials.utf8_str();
    request.noProxy = proxy.noProxy.utf8_str();
  }
  request.stallSeconds = std::max(0L, limits.stallSeconds);
  request.stallBytes = std::max(0L, limits.stallBytes);
  request.maxRedirects = std::max(0L, limits.maxRedirects);
  request.maxBodyBytes = limits.maxBodyBytes;
  request.extraCaFile = ExtraCaFile().utf8_str();
  return request;
}

void CloseFd(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// The whole request, then the end of the helper's input. False when the
// helper stops reading (it died, or is stuck).
bool SendRequest(int fd, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  size_t done = 0;
  while (done < text.size()) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0)
      return false;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, left);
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

enum class ReadOutcome { Complete, TooLarge, Failed };

// The helper's output to its end, at most cap bytes.
ReadOutcome ReadReply(int fd, size_t cap, std::string& text) {
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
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
// place, the program alone as its argument vector (the request, secrets and
// all, goes on its input). The process id, or -1 with error set.
pid_t SpawnQuietly(const char* path, int in, int out, int& error) {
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
  platform::ResetSignalsForExec();
  // dup2 onto the same number would keep close-on-exec.
  auto place = [](int fd, int target) {
    return fd == target ? fcntl(fd, F_SETFD, 0) : dup2(fd, target);
  };
  if (place(in, STDIN_FILENO) < 0 || place(out, STDOUT_FILENO) < 0)
    _exit(127);
  char* argv[] = {const_cast<char*>(path), nullptr};
  execve(path, argv, environ);
  _exit(127);
}

struct HelperRun {
  enum class Outcome { Replied, TooLarge, Failed } outcome = Outcome::Failed;
  transfer::Reply reply;
  // Failed: the text for the caller; the log has the particulars.
  wxString failure;
};

// Starts the helper, gives it the request and waits for its reply, which
// may be at most cap bytes long. Whatever goes wrong, the pipes are closed
// and the helper is killed and reaped before this returns. Runs on the
// calling thread to the end, so the helper's parent-death signal (sent when
// the thread that started it ends) can only come with the client's end.
HelperRun RunHelper(const transfer::Request& request, size_t cap) {
  HelperRun run;
  const std::string path = HelperPath();
  auto fail = [&run, &path](const wxString& text, const std::string& detail) {
    LogMessage("Transfer helper %s: %s\n", path.c_str(), detail.c_str());
    run.outcome = HelperRun::Outcome::Failed;
    run.failure = text;
    return run;
  };
  const wxString broken = _("The transfer helper ended without a proper reply; the transfer failed.");

  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    std::string reason = strerror(errno);
    CloseFd(input[0]), CloseFd(input[1]);
    return fail(wxString::Format(_("The transfer helper could not be started: %s"), reason), reason);
  }
  int spawnError = 0;
  const pid_t pid = SpawnQuietly(path.c_str(), input[1], output[1], spawnError);
  CloseFd(input[1]);
  CloseFd(output[1]);
  if (pid < 0) {
    CloseFd(input[0]);
    CloseFd(output[0]);
    return fail(wxString::Format(_("The transfer helper could not be started: %s"), strerror(spawnError)),
                std::string("can't be started: ") + strerror(spawnError));
  }

  std::string text = transfer::EncodeRequest(request);
  const bool sent = SendRequest(input[0], text);
  // The request carries the proxy credentials.
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
  CloseFd(input[0]);
  ReadOutcome read = sent ? ReadReply(output[0], cap, text) : ReadOutcome::Failed;
  CloseFd(output[0]);
  if (read != ReadOutcome::Complete)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }

  if (read == ReadOutcome::TooLarge) {
    LogMessage("Transfer helper %s: the reply is larger than %zu bytes\n", path.c_str(), cap);
    run.outcome = HelperRun::Outcome::TooLarge;
    return run;
  }
  if (!sent)
    return fail(broken, "the request could not be given (" + DescribeStatus(status) + ")");
  if (read != ReadOutcome::Complete)
    return fail(broken, "the reply can't be read");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(broken, "ended with " + DescribeStatus(status));
  std::string reason;
  std::optional<transfer::Reply> reply = transfer::DecodeReply(text, &reason);
  if (!reply)
    return fail(broken, "a broken reply: " + reason);
  run.outcome = HelperRun::Outcome::Replied;
  run.reply = std::move(*reply);
  return run;
}

wxString LimitText(size_t maxBodyBytes) {
  return wxString::Format(_("The server's reply is larger than the %lu kB allowed"),
                          static_cast<unsigned long>(maxBodyBytes / 1024));
}

// The text for a transfer the helper reports as failed.
wxString ErrorText(const transfer::Reply& reply, const ProxySettings& proxy) {
  if (reply.proxyNotResolved)
    return wxString::Format(
        _("Could not resolve the proxy host \"%s\". Please check the proxy settings in Preferences."), proxy.address);
  return wxString::FromUTF8(reply.error.c_str());
}

void TellUnreadableCaFile(const transfer::Reply& reply) {
  if (!reply.extraCaUnreadable)
    return;
  // Said once: every transfer would say it again.
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    LogMessage("CA file %s can't be read; only the system's CAs are trusted.\n",
               static_cast<const char*>(ExtraCaFile().utf8_str()));
}

} // namespace

FetchResult FetchUrl(const wxString& url, const ProxySettings& proxy, const TransferLimits& limits) {
  FetchResult result;
  transfer::Request request = MakeRequest(transfer::Operation::Fetch, url, proxy, limits);
  request.userAgent = KX_PRODUCT_NAME " " KX_VERSION_SHORT;
  const size_t cap = limits.maxBodyBytes > SIZE_MAX - transfer::kReplyOverhead
                         ? SIZE_MAX
                         : limits.maxBodyBytes + transfer::kReplyOverhead;
  HelperRun run = RunHelper(request, cap);
  if (run.outcome == HelperRun::Outcome::TooLarge) {
    result.error = LimitText(limits.maxBodyBytes);
    return result;
  }
  if (run.outcome == HelperRun::Outcome::Failed) {
    result.error = run.failure;
    return result;
  }
  TellUnreadableCaFile(run.reply);
  if (!run.reply.ok) {
    result.error = run.reply.bodyLimitHit ? LimitText(limits.maxBodyBytes) : ErrorText(run.reply, proxy);
    return result;
  }
  result.body = std::move(run.reply.body);
  result.size = static_cast<long>(result.body.size());
  return result;
}

wxString UploadFile(const wxString& url, const wxString& filePath, const ProxySettings& proxy) {
  transfer::Request request = MakeRequest(transfer::Operation::Upload, url, proxy, TransferLimits());
  request.uploadFile = filePath.utf8_str();
  request.userAgent = "Sorvane LibCurl/1.0";
  // The reply's body is discarded: the texts and the trace are all there is.
  HelperRun run = RunHelper(request, transfer::kReplyOverhead);
  if (run.outcome == HelperRun::Outcome::TooLarge)
    return _("The transfer helper ended without a proper reply; the transfer failed.");
  if (run.outcome == HelperRun::Outcome::Failed)
    return run.failure;
  for (const std::string& line : run.reply.trace)
    LogMessage("UploadFile: %s\n", line.c_str());
  TellUnreadableCaFile(run.reply);
  return run.reply.ok ? wxString() : ErrorText(run.reply, proxy);
}
