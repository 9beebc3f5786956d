#include "platform/NamedEvent.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "platform/win/WinText.h"

namespace platform {

namespace {

// A kernel event lives while a handle to it is open: the process keeps the
// handle of every event it made or opened until it ends (a run has one or
// two). Keyed by the kernel object's name.
std::mutex g_lock;
std::map<std::string, HANDLE>& Handles() {
  static std::map<std::string, HANDLE> handles;
  return handles;
}

HANDLE Find(const std::string& objectName) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto found = Handles().find(objectName);
  return found == Handles().end() ? nullptr : found->second;
}

// The session's namespace, where the engine of the same session finds it;
// the default security gives the user (and the system) access only.
bool OpenOrCreate(const std::string& objectName, bool create, bool signalled, std::string* error) {
  if (Find(objectName))
    return true;
  const std::wstring wide = win::Wide(objectName);
  HANDLE handle = create ? CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, wide.c_str())
                         : OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, wide.c_str());
  // Opening one nobody made yet: made here, not signalled, like a missing
  // flag file.
  if (!handle && !create && GetLastError() == ERROR_FILE_NOT_FOUND)
    handle = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
  if (!handle) {
    if (error)
      *error = win::ErrorText(GetLastError());
    return false;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  const auto [it, added] = Handles().emplace(objectName, handle);
  if (!added)
    CloseHandle(handle);
  return true;
}

} // namespace

bool NamedEvent::Open(std::string* error) {
  if (!IsValidName(m_name)) {
    if (error)
      *error = "invalid event name";
    return false;
  }
  if (!OpenOrCreate("Local\\" + m_name, false, false, error))
    return false;
  m_path = "Local\\" + m_name;
  return true;
}

bool NamedEvent::Create(bool signalled, std::string* error) {
  if (!IsValidName(m_name)) {
    if (error)
      *error = "invalid event name";
    return false;
  }
  if (!OpenOrCreate("Local\\" + m_name, true, signalled, error))
    return false;
  m_path = "Local\\" + m_name;
  // It may have existed already, in another state.
  return signalled ? Signal() : Reset();
}

bool NamedEvent::Signal() {
  HANDLE handle = m_path.empty() ? nullptr : Find(m_path);
  return handle && SetEvent(handle);
}

bool NamedEvent::Reset() {
  HANDLE handle = m_path.empty() ? nullptr : Find(m_path);
  return handle && ResetEvent(handle);
}

bool NamedEvent::IsSignalled() const {
  HANDLE handle = m_path.empty() ? nullptr : Find(m_path);
  return handle && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

bool NamedEvent::Wait(int timeoutMs) const {
  HANDLE handle = m_path.empty() ? nullptr : Find(m_path);
  return handle &&
         WaitForSingleObject(handle, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

// No descriptor to poll on Windows: a loop waits on the event itself.
NamedEventWatch::NamedEventWatch(const NamedEvent&) {}

NamedEventWatch::~NamedEventWatch() = default;

void NamedEventWatch::Drain() {}

} // namespace platform
