#include "platform/win/FolderWatch.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <future>

#include "platform/win/WinText.h"

namespace platform::win {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// Room for a few hundred names between two reads; more is an overflow,
// reported as such.
constexpr DWORD kBufferSize = 16 * 1024;

} // namespace

FolderWatch::FolderWatch(const std::string& folder, ChangeHandler onChange) : m_onChange(std::move(onChange)) {
  HANDLE handle =
      CreateFileW(Wide(folder).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    m_error = "can't open " + folder + ": " + ErrorText(GetLastError());
    return;
  }
  m_folder = handle;
  m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_stop) {
    m_error = "can't make an event: " + ErrorText(GetLastError());
    return;
  }
  // Back once the first read is issued: a change made after the
  // constructor returns is seen.
  std::promise<std::string> started;
  std::future<std::string> result = started.get_future();
  m_thread = std::thread([this, &started] { Run(started); });
  m_error = result.get();
  if (!m_error.empty()) {
    m_thread.join();
    m_error = "can't watch " + folder + ": " + m_error;
  }
}

FolderWatch::~FolderWatch() {
  if (m_thread.joinable()) {
    SetEvent(m_stop);
    m_thread.join();
  }
  if (m_stop)
    CloseHandle(m_stop);
  if (m_folder)
    CloseHandle(m_folder);
}

void FolderWatch::Run(std::promise<std::string>& started) {
  // The read's buffer and OVERLAPPED live on this thread's stack, which
  // outlives every read issued here.
  alignas(FILE_NOTIFY_INFORMATION) unsigned char buffer[kBufferSize];
  OVERLAPPED read{};
  read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!read.hEvent) {
    started.set_value(ErrorText(GetLastError()));
    return;
  }
  HANDLE folder = m_folder;
  for (bool first = true;; first = false) {
    ResetEvent(read.hEvent);
    const bool issued = ReadDirectoryChangesW(folder, buffer, sizeof buffer, FALSE, kFilter, nullptr, &read, nullptr);
    if (first)
      started.set_value(issued ? std::string() : ErrorText(GetLastError()));
    if (!issued)
      break;
    // The stop first: of two signalled handles the first is reported, and a
    // folder that never stops changing would keep the watch from stopping.
    HANDLE waits[2] = {m_stop, read.hEvent};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0 + 1) {
      // Stopping (or the wait failed): the read is cancelled, and its end
      // waited for, before the buffer goes.
      DWORD ignored = 0;
      if (CancelIoEx(folder, &read) || GetLastError() != ERROR_NOT_FOUND)
        GetOverlappedResult(folder, &read, &ignored, TRUE);
      break;
    }
    DWORD bytes = 0;
    if (!GetOverlappedResult(folder, &read, &bytes, FALSE)) {
      if (GetLastError() != ERROR_NOTIFY_ENUM_DIR)
        break;
      bytes = 0;
    }
    if (bytes == 0) {
      // The system's own buffer ran over: the names are lost.
      m_onChange(std::string());
      continue;
    }
    size_t offset = 0;
    const size_t filled = bytes < sizeof buffer ? bytes : sizeof buffer;
    for (;;) {
      const size_t header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
      if (offset + header > filled)
        break;
      FILE_NOTIFY_INFORMATION entry;
      std::memcpy(&entry, buffer + offset, header);
      const size_t nameBytes = entry.FileNameLength;
      if (offset + header + nameBytes > filled)
        break;
      if (entry.Action == FILE_ACTION_ADDED || entry.Action == FILE_ACTION_MODIFIED ||
          entry.Action == FILE_ACTION_RENAMED_NEW_NAME) {
        std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), buffer + offset + header, name.size() * sizeof(wchar_t));
        m_onChange(Narrow(name));
      }
      if (entry.NextEntryOffset == 0)
        break;
      offset += entry.NextEntryOffset;
    }
  }
  CloseHandle(read.hEvent);
}

} // namespace platform::win
