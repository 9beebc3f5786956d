#pragma once

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace platform::win {

// Watches one folder (not the folders inside it) for files made, renamed
// into it or written, and tells onChange each file's name (UTF-8), on the
// watch's own thread. An empty name means that changes were lost (the
// system's buffer ran over): anything in the folder may have changed.
//
// The client's watch of the engine's status file on Windows. The
// framework's watcher there shares its lists of watches between its thread
// and the caller without a lock, and frees a watch whose read may still be
// pending: watched anew while the folder changes (as the client does at
// each connection, beside a log written line by line) it broke the heap
// within a few hundred rounds under wine. Here the read, its buffer and its
// OVERLAPPED belong to the watch's thread alone, which cancels the read and
// waits for its end before it returns; once the destructor is back, nothing
// writes anywhere.
class FolderWatch {
public:
  using ChangeHandler = std::function<void(const std::string& name)>;

  FolderWatch(const std::string& folder, ChangeHandler onChange);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether the watch runs: from the constructor's return on, every change
  // is reported.
  bool IsWatching() const { return m_thread.joinable(); }
  // Why not, when it does not.
  const std::string& Error() const { return m_error; }

private:
  void Run(std::promise<std::string>& started);

  ChangeHandler m_onChange;
  void* m_folder = nullptr;
  void* m_stop = nullptr;
  std::string m_error;
  std::thread m_thread;
};

} // namespace platform::win
