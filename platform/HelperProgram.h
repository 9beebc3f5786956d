#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The client's helper programs (the transfer helper, the keyring helper):
// each is started per task with nothing but its own path as argument, reads
// one request to the end of its standard input and writes one reply to its
// standard output. Requests may carry secrets: they never go on a command
// line or into the environment.
namespace platform {

// name beside the running executable (the build tree's bin/, the package's
// private folder), unless the environment variable names another program.
std::string HelperPath(const char* name, const char* variable);

struct HelperRun {
  enum class Outcome {
    Replied,   // it read the request, wrote a reply and ended with status 0
    TooLarge,  // its output went over the cap
    NotStarted,
    Failed,    // no whole request taken, no reply, a time-out or a bad end
    Ended,     // EndHelperRuns: killed in flight, or never started
    Cancelled, // the thread's HelperCancel: killed in flight, or never started
  } outcome = Outcome::Failed;
  std::string output;
  // NotStarted and Failed: what went wrong, for the log (no secret in it).
  std::string detail;
  // NotStarted: the system's error text.
  std::string startError;
};

// Starts the helper at path, gives it request (then wipes request), and
// reads its output, at most cap bytes, until it ends. With timeoutMs > 0 a
// helper that has not ended by then is killed and the run failed. Whatever
// goes wrong, the helper is killed and reaped and every descriptor closed
// before this returns. Its end sends no SIGCHLD (see the .cpp): callable on
// any thread; the helper dies with that thread (parent-death signal), so
// the thread must stay until this returns, which it does.
// On a thread that has a waiter (SetHelperWaiter), the waiter decides how
// the thread waits meanwhile.
HelperRun RunHelperProgram(const std::string& path, std::string& request, std::size_t cap, int timeoutMs = 0);
// The same with arguments after the program's path: for a program of ours
// asked a question that holds no secret (the engine's kill switch
// questions); a request with a secret goes on standard input only.
HelperRun RunHelperProgram(const std::string& path, const std::vector<std::string>& args, std::string& request,
                           std::size_t cap, int timeoutMs = 0);

// How a thread that must not block waits for a helper: it is given the run
// (which blocks until the helper has ended) and returns once the run has
// returned, having run it elsewhere. The client's main thread sets one that
// keeps its event loop turning; other threads block in the run itself.
using HelperWaiter = std::function<void(const std::function<void()>& run)>;
// For the calling thread; an empty waiter removes it.
void SetHelperWaiter(HelperWaiter waiter);

// For the end of the program: every helper run in flight, on any thread,
// kills its helper and returns Ended at once, and every later run returns
// Ended without starting one. Async-signal-safe; it can't be undone.
void EndHelperRuns();
bool HelperRunsEnded();

// Ends the helper runs of one piece of work early (a task the user
// cancelled), from any thread: the runs of the thread inside a
// HelperCancelScope on it return Cancelled until it is reset.
class HelperCancel {
public:
  HelperCancel();
  ~HelperCancel();
  HelperCancel(const HelperCancel&) = delete;
  HelperCancel& operator=(const HelperCancel&) = delete;
  void Cancel();
  void Reset();
  int Fd() const { return m_fd; }

private:
  int m_fd;
};

class HelperCancelScope {
public:
  explicit HelperCancelScope(const HelperCancel& cancel);
  ~HelperCancelScope();
  HelperCancelScope(const HelperCancelScope&) = delete;
  HelperCancelScope& operator=(const HelperCancelScope&) = delete;

private:
  int m_previous;
};

// The helper's side, the first thing its main does: it dies with the client
// (parent-death signal; a helper whose client is already gone ends at once),
// keeps nothing of the client's but its standard input, output and error,
// and sees a client that went away as a failed write, not as SIGPIPE.
// Returns the status to end with at once (kHelperExitNoReply for a client
// gone, kHelperExitBadRequest with a usage line on standard error for
// arguments), or 0 to go on. name: the program's name, for the usage line.
inline constexpr int kHelperExitBadRequest = 2;
inline constexpr int kHelperExitNoReply = 3;
int BeginHelperProgram(int argc, const char* name);

} // namespace platform
