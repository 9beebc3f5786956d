#pragma once

#include <string>

namespace platform {

// A named, manual-reset event shared by the processes of one user: once
// signalled it stays signalled until reset. It lives as a flag file in the
// owner-only runtime folder, so another user can neither see nor set it.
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
  std::string m_name;
  std::string m_path;
};

} // namespace platform
