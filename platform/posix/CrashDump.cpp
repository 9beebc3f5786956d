/*
 * Reacts to a fatal signal by writing a dump file from inside the handler, logging the result, and
 * then letting a separate thread run the shutdown hook and end the process. The crashing thread
 * leaves its result text in a static buffer and wakes that thread with one byte through a pipe.
 * The dump path, the header, the log descriptor and the hooks sit in fixed globals set beforehand,
 * because the heap or a lock may be unusable after a crash. Each thread needs an alternate stack
 * of its own for its stack overflow to be reported.
 */
#include "platform/CrashDump.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/common/SignalSafeText.h"

namespace platform {
namespace {

using detail::Append;
using detail::AppendUnsigned;
using detail::FormatUnsigned;
using detail::Length;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;
// How long the crashed thread waits for the shutdown to end the process.
constexpr int kShutdownWaitTenths = 300;
constexpr int kFailedExitCode = 251; // -5, as the parent sees it

std::atomic<bool> g_inCrash{false};
std::atomic<int> g_logFd{-1};
std::atomic<int> g_wakeFd{-1};
std::atomic<void (*)(const char*)> g_shutdown{nullptr};
std::atomic<int (*)()> g_exitStatus{nullptr};
// Written before any crash can read them and then left alone.
char g_dumpPath[4096];
char g_header[1024];
// Handed from the handler to the crash thread.
char g_result[256];
bool g_installed = false;

// The hook's status is cut to its low 8 bits, which is what a parent gets: -5 & 0xff is 251, the
// value used when no hook is set.
int ExitCode() {
  int (*status)() = g_exitStatus.load();
  return status ? (status() & 0xff) : kFailedExitCode;
}

void AppendHex(char* buffer, size_t size, uint64_t value, int minDigits) {
  char text[40] = "0x";
  FormatUnsigned(text + 2, value, 16, minDigits, false);
  Append(buffer, size, text);
}

long ThreadId() {
  return syscall(SYS_gettid);
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

const char* SignalName(int sig) {
  switch (sig) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  case SIGABRT:
    return "SIGABRT";
  }
  return "?";
}

// The place of the fault comes from the registers saved for the handler; 0 stands for no context
// or an architecture not listed.
uintptr_t ProgramCounter(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (!uc)
    return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// The dump's writer: remembers the first failure.
struct DumpWriter {
  int fd;
  int error = 0;

  void Text(const char* text) {
    if (error == 0 && !WriteAll(fd, text, Length(text)))
      error = errno ? errno : EIO;
  }
  void CopyFile(const char* path) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      Text("(unreadable)\n");
      return;
    }
    char chunk[4096];
    for (;;) {
      ssize_t got = read(in, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      if (error == 0 && !WriteAll(fd, chunk, static_cast<size_t>(got)))
        error = errno ? errno : EIO;
    }
    close(in);
  }
};

// Writes the dump; the result text goes into result.
void WriteDump(int sig, const siginfo_t* info, void* context, char* result, size_t size) {
  result[0] = '\0';
  if (g_dumpPath[0] == '\0') {
    Append(result, size, "Can't create dump file: Error ");
    AppendUnsigned(result, size, ENOENT);
    return;
  }
  // O_NOFOLLOW and O_EXCL after an unlink: a link planted in the folder
  // can't redirect the dump.
  unlink(g_dumpPath);
  int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Append(result, size, "Can't create dump file: Error ");
    AppendUnsigned(result, size, static_cast<unsigned>(errno));
    return;
  }
  DumpWriter out{fd};
  char line[256];
  out.Text(g_header);
  line[0] = '\0';
  Append(line, sizeof line, "Signal: ");
  AppendUnsigned(line, sizeof line, static_cast<unsigned>(sig));
  Append(line, sizeof line, " (");
  Append(line, sizeof line, SignalName(sig));
  Append(line, sizeof line, "), code ");
  // Codes can be negative and are written as unsigned 32-bit numbers: abort() gives SI_TKILL, -6,
  // which appears as 4294967290.
  AppendUnsigned(line, sizeof line, info ? static_cast<unsigned>(info->si_code) : 0u);
  Append(line, sizeof line, "\nFault address: ");
  AppendHex(line, sizeof line, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 16);
  Append(line, sizeof line, "\nProgram counter: ");
  AppendHex(line, sizeof line, ProgramCounter(context), 16);
  Append(line, sizeof line, "\nProcess: ");
  AppendUnsigned(line, sizeof line, static_cast<uint64_t>(getpid()));
  Append(line, sizeof line, "\nThread: ");
  AppendUnsigned(line, sizeof line, static_cast<uint64_t>(ThreadId()));
  // The line stays open here: the comm file copied next supplies the thread's name and the
  // newline.
  Append(line, sizeof line, ThreadId() == getpid() ? " (main) " : " ");
  out.Text(line);
  out.CopyFile("/proc/thread-self/comm");
  out.Text("Backtrace:\n");
  void* frames[kMaxFrames];
  // The list starts with the handler's own frames; the faulting function comes after them.
  int count = backtrace(frames, kMaxFrames);
  if (out.error == 0)
    backtrace_symbols_fd(frames, count, fd);
  out.Text("Memory map:\n");
  out.CopyFile("/proc/self/maps");
  out.Text("End of dump\n");
  // EINVAL says that the file does not support syncing, not that data was lost.
  if (out.error == 0 && fsync(fd) != 0 && errno != EINVAL)
    out.error = errno;
  if (close(fd) != 0 && out.error == 0 && errno != EINTR)
    out.error = errno;
  if (out.error != 0) {
    Append(result, size, "Failed to save dump file: Error ");
    AppendUnsigned(result, size, static_cast<unsigned>(out.error));
  } else {
    Append(result, size, "Correctly saved memory dump file");
  }
}

// "1700000000 (0000000000000001): " as the logger writes it; the main
// thread counts as 1, any other by its kernel id.
void AppendLinePrefix(char* buffer, size_t size) {
  AppendUnsigned(buffer, size, static_cast<uint64_t>(time(nullptr)));
  Append(buffer, size, " (");
  const long tid = ThreadId();
  AppendUnsigned(buffer, size, tid == getpid() ? 1u : static_cast<uint64_t>(tid), 16, 16);
  Append(buffer, size, "): ");
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  // The flag is never cleared, so the first crash wins: a second one, be it in the handler, the
  // shutdown or another thread, ends the process here without another dump.
  if (g_inCrash.exchange(true)) {
    WriteCrashLog("Recursive crash handler called. Bailing out");
    _exit(ExitCode());
  }
  WriteDump(sig, info, context, g_result, sizeof g_result);
  char line[512] = "";
  AppendLinePrefix(line, sizeof line);
  Append(line, sizeof line, "********* Memory dump result: ");
  Append(line, sizeof line, g_result);
  Append(line, sizeof line, "\n");
  WriteCrashLog(line);

  const int wake = g_wakeFd.load();
  const char byte = 1;
  // Without a crash thread or a shutdown hook, the process ends at once below.
  if (wake >= 0 && g_shutdown.load() && WriteAll(wake, &byte, 1)) {
    // The crash thread runs the shutdown and ends the process; this thread
    // stays here, its state unchanged, meanwhile.
    for (int i = 0; i < kShutdownWaitTenths; ++i) {
      // A shutdown stuck on a lock that the crashed thread holds is cut off after 300 rounds of
      // 100 ms, about 30 seconds.
      timespec tenth{0, 100 * 1000 * 1000};
      nanosleep(&tenth, nullptr);
    }
    line[0] = '\0';
    AppendLinePrefix(line, sizeof line);
    Append(line, sizeof line, "The shutdown after the crash did not finish; ending now.\n");
    WriteCrashLog(line);
  }
  _exit(ExitCode());
}

// Blocks on the pipe until a crash sends a byte. The shutdown runs here, outside the signal
// handler, so it is not bound to the few calls a handler may make; when it returns, the process
// still ends.
void* CrashThread(void* argument) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  PrepareThreadForCrashes();
  char byte = 0;
  for (;;) {
    ssize_t got = read(fd, &byte, 1);
    if (got == 1)
      break;
    if (got < 0 && errno == EINTR)
      continue;
    return nullptr;
  }
  if (void (*shutdown)(const char*) = g_shutdown.load())
    shutdown(g_result);
  _exit(ExitCode());
}

// Frees a thread's alternate stack when the thread ends. The kernel must be told to stop using it
// before the unmapping, or a late signal would run on memory that is gone.
struct AltStack {
  void* memory = nullptr;
  size_t size = 0;

  ~AltStack() {
    if (!memory)
      return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, size);
  }
};

thread_local AltStack t_altStack;

} // namespace

void WriteCrashLog(const char* text) {
  const int fd = g_logFd.load();
  if (fd >= 0 && text)
    WriteAll(fd, text, Length(text));
}

// Must run on the thread it is meant for, since sigaltstack affects the caller alone; a repeat
// does nothing. On failure the thread handles signals on its normal stack, where an overflow
// leaves the handler no room.
void PrepareThreadForCrashes() {
  if (t_altStack.memory)
    return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = kAltStackSize + page;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED)
    return;
  // A guard page below, so an overflow of the handler itself faults.
  mprotect(memory, page, PROT_NONE);
  stack_t stack{};
  // Stacks grow downwards, so the usable part starts above the guard page: with 4096-byte pages,
  // 266240 bytes are mapped and the upper 262144 are used.
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size);
    return;
  }
  t_altStack.memory = memory;
  t_altStack.size = size;
}

void SetCrashDumpPath(const char* path) {
  g_dumpPath[0] = '\0';
  // A path of 4096 bytes or more is dropped, not cut, as a cut one would name another file; with
  // no path set, the dump fails with ENOENT.
  if (path && Length(path) < sizeof g_dumpPath)
    Append(g_dumpPath, sizeof g_dumpPath, path);
}

void SetCrashDumpHeader(const char* text) {
  g_header[0] = '\0';
  // Unlike the path, a long header is cut, at 1023 bytes.
  if (text)
    Append(g_header, sizeof g_header, text);
}

void SetCrashLogDescriptor(int fd) {
  g_logFd.store(fd);
}

// False means there is no crash thread: the handlers still write the dump, but the shutdown hook
// is not run. A later call replaces the hooks and prepares the calling thread, nothing more.
bool InstallFatalSignalHandlers(const CrashHooks& hooks) {
  g_shutdown.store(hooks.shutdown);
  g_exitStatus.store(hooks.exitStatus);
  PrepareThreadForCrashes();
  if (g_installed)
    return g_wakeFd.load() >= 0;
  g_installed = true;

  // backtrace() loads the unwinder on its first call, which is not safe in a
  // signal handler: have it done now.
  void* warmUp[2];
  backtrace(warmUp, 2);

  bool threadMade = false;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) == 0) {
    // Only the fatal signals reach the crash thread; the others go to the
    // threads that expect them.
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int sig : kFatalSignals)
      sigdelset(&blocked, sig);
    // A new thread inherits its creator's mask, so this is set before pthread_create and undone
    // right after it.
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    pthread_t thread;
    threadMade =
        pthread_create(&thread, nullptr, CrashThread, reinterpret_cast<void*>(static_cast<intptr_t>(wake[0]))) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (threadMade) {
      pthread_detach(thread);
      pthread_setname_np(thread, "crash-shutdown");
      // Stored only once the thread exists: the handler takes a descriptor here as proof that
      // someone reads the pipe.
      g_wakeFd.store(wake[1]);
    } else {
      close(wake[0]);
      close(wake[1]);
    }
  }

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // SA_NODEFER: a fault inside the handler comes back to it (and ends the
  // process with the recursion line) instead of killing it silently.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals)
    sigaction(sig, &action, nullptr);
  return threadMade;
}

} // namespace platform
