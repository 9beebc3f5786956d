#include "platform/NamedEvent.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/Folders.h"

namespace platform {

bool NamedEvent::Open(std::string* error) {
  if (!IsValidName(m_name)) {
    if (error)
      *error = "invalid event name";
    return false;
  }
  std::string folder = RuntimeFolder();
  if (folder.empty()) {
    if (error)
      *error = "no private runtime folder";
    return false;
  }
  m_path = folder + "/" + m_name + ".event";
  return true;
}

bool NamedEvent::Create(bool signalled, std::string* error) {
  if (!Open(error))
    return false;
  bool ok = signalled ? Signal() : Reset();
  if (!ok && error)
    *error = std::strerror(errno);
  return ok;
}

bool NamedEvent::Signal() {
  if (m_path.empty())
    return false;
  // Signalling twice succeeds, as an existing file is simply opened.
  int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

bool NamedEvent::Reset() {
  if (m_path.empty())
    return false;
  // A missing file is already the reset state.
  return ::unlink(m_path.c_str()) == 0 || errno == ENOENT;
}

bool NamedEvent::IsSignalled() const {
  struct stat st;
  return !m_path.empty() && ::lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool NamedEvent::Wait(int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (IsSignalled())
      return true;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
      return false;
    // Wait(120) looks at about 0, 50, 100 and 150 ms before it gives up. A signal that is reset
    // between two looks goes unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

NamedEventWatch::NamedEventWatch(const NamedEvent& event) {
  const size_t slash = event.m_path.rfind('/');
  if (slash == std::string::npos)
    return;
  m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd < 0)
    return;
  // Signal() creates or opens the flag file; a file put there by rename
  // counts too.
  const std::string folder = event.m_path.substr(0, slash);
  // The folder is watched because the file may not exist yet. Other files there wake the watch
  // too, so IsSignalled has to decide.
  if (inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

NamedEventWatch::~NamedEventWatch() {
  if (m_fd >= 0)
    ::close(m_fd);
}

void NamedEventWatch::Drain() {
  if (m_fd < 0)
    return;
  alignas(inotify_event) char buffer[4096];
  // Ends when the non-blocking read has nothing left. Drain before checking IsSignalled, or a
  // signal arriving in between loses its wakeup.
  while (::read(m_fd, buffer, sizeof buffer) > 0) {
  }
}

} // namespace platform
