#pragma once

#include <string>

namespace platform {

// A named, manual-reset event shared by the processes of one user: once
// signalled it stays signalled until reset. It lives as a flag file in the
// owner-only runtime folder, so another user can neither see nor set it (on
// Windows: a kernel event in the session's namespace, Local\name).
// Names are plain words (letters, digits, '_', '-', '.'; no leading '.'),
// never paths.
class NamedEvent {
public:
  NamedEvent() = default;
  explicit NamedEvent(std::string name) : m_name(std::move(name)) {}

  static bool IsValidName(const std::string& name);

  // Makes the event exist in the given state (as its creator does). False
  // with a reason when the name is invalid or the runtime folder can't be had.
  bool Create(bool signalled, std::string* error = nullptr);
  // Opens an event that another process may have created; missing means not
  // signalled. False with a reason when the name is invalid or the runtime
  // folder can't be had.
  bool Open(std::string* error = nullptr);

  bool IsOpen() const { return !m_path.empty(); }
  const std::string& Name() const { return m_name; }

  bool Signal();
  bool Reset();
  bool IsSignalled() const;
  // Waits up to timeoutMs (negative: for ever) for the event; true when it is
  // signalled.
  bool Wait(int timeoutMs) const;

private:
  friend class NamedEventWatch;
  std::string m_name;
  std::string m_path;
};

// Lets a loop sleep until an event may have been signalled instead of
// looking on a timer: Fd() turns readable when the event's folder changes
// (an inotify watch). The loop then calls Drain() and asks IsSignalled();
// a wake for another file of the folder costs one look. Fd() is -1 when no
// watch could be had (the loop then looks on a timer, as before).
class NamedEventWatch {
public:
  explicit NamedEventWatch(const NamedEvent& event);
  ~NamedEventWatch();
  NamedEventWatch(const NamedEventWatch&) = delete;
  NamedEventWatch& operator=(const NamedEventWatch&) = delete;

  int Fd() const { return m_fd; }
  void Drain();

private:
  int m_fd = -1;
};

} // namespace platform
