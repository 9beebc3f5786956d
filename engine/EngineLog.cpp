/*
 * Appends whole lines to a log file through a plain descriptor: Engine and Raw each build one
 * complete line and hand it to Write, which silently drops text until Open has succeeded.
 */
#include "EngineLog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace engine {

std::string LocalTimeStamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

EngineLog::~EngineLog() {
  if (m_fd >= 0)
    close(m_fd);
}

bool EngineLog::Open(const std::string& path, std::string* error) {
  m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (m_fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

void EngineLog::Engine(std::string_view text) {
  Write(LocalTimeStamp() + " sorvanevpn: " + std::string(text) + "\n");
}

void EngineLog::Raw(std::string_view line) {
  Write(std::string(line) + "\n");
}

void EngineLog::Write(std::string_view text) {
  if (m_fd < 0)
    return;
  // A write may take only part of the text, so the loop removes what went out and goes on; an
  // interrupted call is repeated, and any other error gives up the rest of this text.
  while (!text.empty()) {
    ssize_t n = write(m_fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

} // namespace engine
