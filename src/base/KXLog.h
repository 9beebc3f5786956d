#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <wx/log.h>
#include <wx/string.h>

// The program's one log file. Lines are "<time> (<thread>): <text>"; before
// the file is open they collect in memory with a "(NO FP)" mark and are
// written after the prefix of the first line that reaches the file. Every
// line is written with a single call, so lines of different threads never
// interleave. Callable from any thread. The crash path writes to the same
// file through its descriptor, without the lock (see platform/CrashDump.h).
class Logger {
public:
  static Logger& Get();

  // Opens (truncates) the file for binary writing; false when it can't.
  bool Open(const wxString& path);
  void Close();
  bool IsOpen() const;

  // After this, messages logged while no file is open are dropped.
  void SetShuttingDown(bool shuttingDown);
  bool IsShuttingDown() const;

  void Write(const std::string& message);
  // The text as it is, no prefix; used where formatting must be avoided.
  void WriteRaw(const char* text);

  std::string PendingText() const;
  // Test support: close the file and forget everything.
  void Reset();

  // "1700000000 (0000000000000001): " for the calling thread, now.
  static std::string LinePrefix(bool noFile);

private:
  mutable std::mutex m_mutex;
  FILE* m_file = nullptr;
  std::string m_pending;
  bool m_shuttingDown = false;
};

void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogRaw(const char* text);

// Routes the framework's own log records into the log file.
class NWLoggerTarget : public wxLog {
protected:
  void DoLogText(const wxString& msg) override;
};
