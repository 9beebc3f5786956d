#pragma once

namespace platform {

// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) are caught on an
// alternate stack, in whichever thread they hit. The handler uses only
// async-signal-safe calls: it writes the dump (signal, faulting address,
// thread, backtrace, memory map) owner-only to the dump path, writes the
// result line to the log descriptor without any lock, and then wakes a
// thread made at installation, which runs the program's shutdown outside the
// signal context. The crashed thread stays parked in the handler; should the
// shutdown not end the process in time, the handler ends it itself.
//
// A fatal signal while a crash is already handled (in the handler, in the
// shutdown, or on another thread) writes "Recursive crash handler called.
// Bailing out" and ends the process at once.
struct CrashHooks {
  // Runs on the crash thread with the result text of the dump. It must end
  // the process; returning ends it with exitStatus().
  void (*shutdown)(const char* result) = nullptr;
  // The process exit status to end with; called in the signal handler, so it
  // must be async-signal-safe (an atomic load or exchange is).
  int (*exitStatus)() = nullptr;
};

// Installs the handlers (once; later calls only replace the hooks) and gives
// the calling thread its alternate stack. False when the crash thread can't
// be made; the handlers still write the dump then, and end the process.
bool InstallFatalSignalHandlers(const CrashHooks& hooks);

// Where the dump goes (an absolute path; copied). Until it is set a crash
// gives "Can't create dump file: Error 2".
void SetCrashDumpPath(const char* path);
// Written at the top of the dump (version, build); copied, up to 1 KiB.
void SetCrashDumpHeader(const char* text);
// The descriptor of the log file, written by the crash path without the
// logger's lock (a crash may happen while a thread holds it); -1: none.
void SetCrashLogDescriptor(int fd);

// Gives the calling thread an alternate signal stack, so that a stack
// overflow in it still reaches the handler. Threads of the program call it
// at their start; it is released when the thread ends.
void PrepareThreadForCrashes();

// Writes text to the crash log descriptor without a lock; async-signal-safe.
void WriteCrashLog(const char* text);

} // namespace platform
