#include "platform/HelperProgram.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <thread>
#include <vector>

#include "platform/Folders.h"
#include "platform/common/HelperRunEnd.h"
#include "platform/win/WinText.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The helper reads its whole request before it does anything else; one that
// doesn't within this time is stuck.
constexpr int kRequestTimeoutMs = 10000;

// Set once EndHelperRuns was called: every run waits on it beside its
// helper. Made before main, so that the end needs no allocation.
const HANDLE g_endEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
std::atomic<bool> g_ended{false};

thread_local HelperWaiter t_waiter;
// The calling thread's HelperCancel (its event as a handle value), -1 for none.
thread_local int t_cancel = -1;

HANDLE CancelHandle(int value) {
  return value < 0 ? nullptr : LongToHandle(value);
}

using Stop = detail::HelperStop;

Stop StopNow(HANDLE cancel) {
  if (g_ended.load())
    return Stop::Ended;
  return cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0 ? Stop::Cancelled : Stop::None;
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for done, the end of all runs or the cancel, at most timeoutMs
// (negative: no limit). True when done came first.
bool WaitFor(HANDLE done, int timeoutMs, HANDLE cancel, Stop& stop) {
  HANDLE handles[3] = {done, g_endEvent, cancel};
  const DWORD count = cancel ? 3 : 2;
  const DWORD r =
      WaitForMultipleObjects(count, handles, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  stop = StopNow(cancel);
  return r == WAIT_OBJECT_0 && stop == Stop::None;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Close() {
    if (h)
      CloseHandle(h);
    h = nullptr;
  }
};

// The argument vector rule of the C runtime: quotes around the program's
// path, which holds no quote.
std::wstring QuotedProgram(const std::wstring& path) {
  return L"\"" + path + L"\"";
}

} // namespace

int BeginHelperProgram(int argc, const char* name) {
  // The records are bytes: no newline translation on the standard streams.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s < request (started by SorvaneVPN)\n", name);
    return kHelperExitBadRequest;
  }
  return 0;
}

std::string HelperPath(const char* name, const char* variable) {
  const std::string forced = win::Variable(variable);
  if (!forced.empty())
    return forced;
  std::string exe = ExecutablePath();
  const size_t slash = exe.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + name + ".exe";
}

void SetHelperWaiter(HelperWaiter waiter) {
  t_waiter = std::move(waiter);
}

void EndHelperRuns() {
  g_ended = true;
  if (g_endEvent)
    SetEvent(g_endEvent);
}

bool HelperRunsEnded() {
  return g_ended.load();
}

HelperCancel::HelperCancel() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Kernel handles are 32-bit values on 64-bit Windows too.
  m_fd = event ? HandleToLong(event) : -1;
}

HelperCancel::~HelperCancel() {
  if (m_fd >= 0)
    CloseHandle(LongToHandle(m_fd));
}

void HelperCancel::Cancel() {
  if (m_fd >= 0)
    SetEvent(LongToHandle(m_fd));
}

void HelperCancel::Reset() {
  if (m_fd >= 0)
    ResetEvent(LongToHandle(m_fd));
}

HelperCancelScope::HelperCancelScope(const HelperCancel& cancel) : m_previous(t_cancel) {
  t_cancel = cancel.Fd();
}

HelperCancelScope::~HelperCancelScope() {
  t_cancel = m_previous;
}

namespace {

using ReadOutcome = detail::HelperRead;

// Starts path suspended in a job that kills it (and whatever it starts) when
// the job's last handle closes: when the run ends, and when the client dies.
// It inherits exactly its three standard handles.
bool Spawn(const std::string& path, const std::vector<std::string>& args, HANDLE in, HANDLE out, HANDLE err,
           Handle& job, PROCESS_INFORMATION& pi, std::string& error) {
  job.h = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.h || !SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    error = win::ErrorText(GetLastError());
    return false;
  }
  std::vector<HANDLE> inherited = {in, out};
  if (err)
    inherited.push_back(err);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    error = win::ErrorText(GetLastError());
    return false;
  }
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = in;
  start.StartupInfo.hStdOutput = out;
  start.StartupInfo.hStdError = err ? err : out;
  const std::wstring program = win::Wide(path);
  std::wstring commandLine = QuotedProgram(program);
  for (const std::string& arg : args)
    commandLine += L" " + win::QuotedArgument(win::Wide(arg));
  const BOOL started =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                     nullptr, nullptr, &start.StartupInfo, &pi);
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    error = win::ErrorText(startError);
    return false;
  }
  if (!AssignProcessToJobObject(job.h, pi.hProcess)) {
    error = win::ErrorText(GetLastError());
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return false;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return true;
}

HelperRun RunBlocking(const std::string& path, const std::vector<std::string>& args, std::string& request,
                      std::size_t cap, int timeoutMs, HANDLE cancel) {
  HelperRun run;
  auto wipe = [&request] {
    std::fill(request.begin(), request.end(), '\0');
    request.clear();
  };
  if (const Stop stop = StopNow(cancel); stop != Stop::None) {
    wipe();
    run.outcome = stop == Stop::Ended ? HelperRun::Outcome::Ended : HelperRun::Outcome::Cancelled;
    run.detail = stop == Stop::Ended ? "not started: the program is closing" : "not started: cancelled";
    return run;
  }
  // The child's ends are inheritable, ours are not.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rawChildIn = nullptr, rawOurIn = nullptr, rawOurOut = nullptr, rawChildOut = nullptr;
  const bool piped =
      CreatePipe(&rawChildIn, &rawOurIn, &inheritable, 0) && CreatePipe(&rawOurOut, &rawChildOut, &inheritable, 0);
  Handle childIn(rawChildIn), ourIn(rawOurIn), ourOut(rawOurOut), childOut(rawChildOut);
  if (!piped || !SetHandleInformation(ourIn.h, HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(ourOut.h, HANDLE_FLAG_INHERIT, 0)) {
    run.startError = win::ErrorText(GetLastError());
    run.detail = run.startError;
    wipe();
    run.outcome = HelperRun::Outcome::NotStarted;
    return run;
  }
  // Its diagnostics go where ours go, when we have somewhere.
  Handle childErr;
  HANDLE ourErr = GetStdHandle(STD_ERROR_HANDLE);
  if (ourErr && ourErr != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), ourErr, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
      childErr.h = copy;
  }
  Handle job;
  PROCESS_INFORMATION pi{};
  std::string spawnError;
  const bool spawned = Spawn(path, args, childIn.h, childOut.h, childErr.h, job, pi, spawnError);
  childIn.Close();
  childOut.Close();
  childErr.Close();
  if (!spawned) {
    wipe();
    run.startError = spawnError;
    run.detail = "can't be started: " + run.startError;
    run.outcome = HelperRun::Outcome::NotStarted;
    return run;
  }
  Handle process(pi.hProcess);

  // Anonymous pipes have no waitable reads or writes: a thread each, which
  // the pipe's breaking (the job killed) always ends.
  Handle written(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> sentAll{false};
  std::thread writer([&] {
    size_t done = 0;
    while (done < request.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(request.size() - done, 1u << 20));
      if (!WriteFile(ourIn.h, request.data() + done, chunk, &n, nullptr) || n == 0)
        break;
      done += n;
    }
    sentAll = done == request.size();
    ourIn.Close();
    SetEvent(written.h);
  });
  std::atomic<bool> tooLarge{false}, readFailed{false};
  std::thread reader([&] {
    constexpr size_t kChunk = 64 * 1024;
    for (;;) {
      const size_t have = run.output.size();
      run.output.resize(have + kChunk);
      DWORD n = 0;
      const BOOL ok = ReadFile(ourOut.h, run.output.data() + have, static_cast<DWORD>(kChunk), &n, nullptr);
      run.output.resize(have + n);
      if (!ok) {
        // The helper closed its output: the end of the reply.
        if (GetLastError() != ERROR_BROKEN_PIPE)
          readFailed = true;
        break;
      }
      if (n == 0)
        break;
      if (run.output.size() > cap) {
        tooLarge = true;
        break;
      }
    }
    SetEvent(readDone.h);
  });

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(timeoutMs);
  Clock::time_point requestDeadline = start + std::chrono::milliseconds(kRequestTimeoutMs);
  if (timeoutMs > 0)
    requestDeadline = std::min(requestDeadline, end);
  Stop stop = Stop::None;
  const bool sentInTime = WaitFor(written.h, MsLeft(requestDeadline), cancel, stop);
  ReadOutcome read = ReadOutcome::Failed;
  if (sentInTime && sentAll) {
    if (!WaitFor(readDone.h, timeoutMs > 0 ? MsLeft(end) : -1, cancel, stop))
      read = stop != Stop::None ? ReadOutcome::Stopped : ReadOutcome::TimedOut;
    else
      read = tooLarge ? ReadOutcome::TooLarge : readFailed ? ReadOutcome::Failed : ReadOutcome::Complete;
  } else if (stop != Stop::None) {
    read = ReadOutcome::Stopped;
  }
  // The reader ends at the reply's end, or once the helper is gone; the
  // writer once its pipe is read or broken.
  if (read != ReadOutcome::Complete)
    TerminateJobObject(job.h, 1);
  writer.join();
  reader.join();
  wipe();
  WaitForSingleObject(process.h, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.h, &status);
  detail::FinishHelperRun(run, {stop, read, sentInTime && sentAll, status == 0,
                                "exit status " + std::to_string(status), cap, timeoutMs});
  return run;
}

} // namespace

HelperRun RunHelperProgram(const std::string& path, std::string& request, std::size_t cap, int timeoutMs) {
  return RunHelperProgram(path, {}, request, cap, timeoutMs);
}

HelperRun RunHelperProgram(const std::string& path, const std::vector<std::string>& args, std::string& request,
                           std::size_t cap, int timeoutMs) {
  // The cancel of the calling thread, whichever thread the run goes to.
  const HANDLE cancel = CancelHandle(t_cancel);
  if (!t_waiter || HelperRunsEnded())
    return RunBlocking(path, args, request, cap, timeoutMs, cancel);
  // A copy: the waiter may run loops in which this thread's waiter changes.
  const HelperWaiter waiter = t_waiter;
  HelperRun run;
  waiter([&] { run = RunBlocking(path, args, request, cap, timeoutMs, cancel); });
  return run;
}

} // namespace platform
