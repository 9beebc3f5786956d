#include "platform/LocalCommand.h"

#include <windows.h>

#include "platform/ControlServer.h"

// A second start's "Raise" on Windows: the request over the running client's
// control pipe, whose first line it is. (The single-instance channel is the
// control channel here; there is no server of this kind of its own.)
namespace platform {

size_t MaxLocalSocketPath() {
  // The path names a stand-in file and is hashed into the pipe's name.
  return MAX_PATH - 1;
}

LocalCommandResult SendLocalCommand(const std::string& path, const std::string& topic, const std::string& command,
                                    int timeoutMs) {
  HANDLE pipe = static_cast<HANDLE>(ConnectControlPipe(path));
  if (!pipe)
    return LocalCommandResult::NoServer;
  const std::string request = topic + "\n" + command + "\n";
  LocalCommandResult result = LocalCommandResult::NoAnswer;
  OVERLAPPED write{};
  write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED read{};
  read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  char answer = 0;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  auto left = [&] {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? DWORD{0} : static_cast<DWORD>(deadline - now);
  };
  const bool writing = WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), nullptr, &write) ||
                       GetLastError() == ERROR_IO_PENDING;
  const bool written = writing && WaitForSingleObject(write.hEvent, left()) == WAIT_OBJECT_0 &&
                       GetOverlappedResult(pipe, &write, &n, FALSE);
  const bool reading = written && (ReadFile(pipe, &answer, 1, nullptr, &read) || GetLastError() == ERROR_IO_PENDING);
  if (reading && WaitForSingleObject(read.hEvent, left()) == WAIT_OBJECT_0 &&
      GetOverlappedResult(pipe, &read, &n, FALSE) && n == 1)
    result = answer == '1' ? LocalCommandResult::Accepted : LocalCommandResult::Refused;
  // Nothing may be left in flight on the buffers of this frame; only a
  // started operation has a result to wait for.
  CancelIoEx(pipe, nullptr);
  if (writing)
    GetOverlappedResult(pipe, &write, &n, TRUE);
  if (reading)
    GetOverlappedResult(pipe, &read, &n, TRUE);
  CloseHandle(pipe);
  CloseHandle(write.hEvent);
  CloseHandle(read.hEvent);
  return result;
}

} // namespace platform
