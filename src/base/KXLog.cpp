/*
 * Formats messages and writes them to one log file, or collects them in memory while no file is
 * open. LogMessage formats outside the lock and passes the finished text to Write, which adds the
 * prefix and picks file or memory; raw text skips both formatting and prefix. One mutex guards the
 * file, the pending text and the shutdown flag, and the crash descriptor is kept in step with the
 * file.
 */
#include "base/KXLog.h"

#include <cinttypes>
#include <cstdarg>
#include <ctime>

#include <wx/thread.h>
#include <wx/wxcrt.h>

#include "platform/CrashDump.h"

Logger& Logger::Get() {
  static Logger logger;
  return logger;
}

bool Logger::Open(const wxString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Taken away before fclose, because the system may give a closed descriptor's number to another
  // file.
  platform::SetCrashLogDescriptor(-1);
  if (m_file)
    fclose(m_file);
  m_file = wxFopen(path, "wb");
  // The crash path writes to the same file without this lock.
  if (m_file)
    platform::SetCrashLogDescriptor(fileno(m_file));
  return m_file != nullptr;
}

void Logger::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file) {
    platform::SetCrashLogDescriptor(-1);
    fflush(m_file);
    fclose(m_file);
    m_file = nullptr;
  }
}

bool Logger::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_file != nullptr;
}

void Logger::SetShuttingDown(bool shuttingDown) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shuttingDown = shuttingDown;
}

bool Logger::IsShuttingDown() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_shuttingDown;
}

std::string Logger::LinePrefix(bool noFile) {
  // The main thread, and threads the framework did not create, count as 1.
  uintptr_t thread = 1;
  if (!wxThread::IsMain()) {
    if (wxThread* self = wxThread::This())
      thread = reinterpret_cast<uintptr_t>(self);
  }
  // The longest prefix with a 16-digit thread value is 11 + 2 + 16 + 11 = 40 characters, so it is
  // not cut.
  char prefix[64];
  snprintf(prefix, sizeof prefix,
           noFile ? "%i (%016" PRIXPTR ") (NO FP): " : "%i (%016" PRIXPTR "): ", static_cast<int>(time(nullptr)),
           thread);
  return prefix;
}

void Logger::Write(const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file) {
    std::string line = LinePrefix(false);
    // With "100 (..1) (NO FP): a\n" pending, writing "b\n" at 105 gives "105 (..1): 100 (..1) (NO
    // FP): a\n\nb\n": the new message follows the old text without a prefix of its own.
    if (!m_pending.empty()) {
      line += m_pending;
      line += "\n";
      m_pending.clear();
    }
    line += message;
    fwrite(line.data(), 1, line.size(), m_file);
    fflush(m_file);
  } else if (!m_shuttingDown) {
    m_pending += LinePrefix(true);
    m_pending += message;
  }
}

void Logger::WriteRaw(const char* text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file || !text)
    return;
  if (fputs(text, m_file) < 0 || fflush(m_file) != 0) {
    // The file is unusable; stop writing to it.
    platform::SetCrashLogDescriptor(-1);
    m_file = nullptr;
  }
}

std::string Logger::PendingText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending;
}

void Logger::Reset() {
  // Close takes the mutex itself and the mutex is not recursive, so the lock comes after this
  // call.
  Close();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pending.clear();
  m_shuttingDown = false;
}

void LogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring uses up an argument list, so it works on a copy and args stays fresh for the real
  // formatting.
  va_list copy;
  va_copy(copy, args);
  int size = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (size > 0) {
    // One byte more for the terminator, cut off again afterwards: "%s\n" with "abc" measures 4,
    // formats into 5 and ends as 4.
    message.resize(static_cast<size_t>(size) + 1);
    vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(size));
  }
  va_end(args);
  Logger::Get().Write(message);
}

void LogRaw(const char* text) {
  Logger::Get().WriteRaw(text);
}

void NWLoggerTarget::DoLogText(const wxString& msg) {
  // Texts the current encoding cannot hold are written as UTF-8 rather than lost.
  wxScopedCharBuffer text = msg.mb_str();
  if (text.length() == 0 && !msg.empty())
    text = msg.utf8_str();
  // Passed as an argument, not as the format, so a percent sign in the text is not interpreted.
  LogMessage("%s\n", text.data());
}
