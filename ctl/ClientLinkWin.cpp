/*
 * Finds the user's client through files in the run-time folder, talks to it over a named pipe with
 * overlapped calls, and can start the client without a console. ReadSome may leave a read pending
 * between calls, so State holds all that the read needs, and Close has to end that read before the
 * pipe or State goes away. Start keeps the process handle, which Ended polls and the destructor
 * closes.
 */
#include "ClientLink.h"

#include <windows.h>

#include <vector>

#include "platform/ControlServer.h"
#include "platform/Folders.h"

namespace ctl {

namespace {

std::wstring Wide(const std::string& utf8) {
  // The first call only measures. The length is passed explicitly, so no terminating null is
  // counted or written.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The stand-in files of the client's pipes: "sorvanevpn" and the version,
// then the user's name, in the user's private run-time folder.
std::vector<std::string> ClientChannels(const std::string& version) {
  std::vector<std::string> found;
  const std::string folder = platform::RuntimeFolder();
  if (folder.empty())
    return found;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(Wide(folder + "\\sorvanevpn" + version + "*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE)
    return found;
  do {
    // Folders and reparse points, such as symbolic links, are not taken for a client's file.
    if (!(entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      found.push_back(folder + "\\" + Narrow(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

} // namespace

struct ClientLink::State {
  HANDLE pipe = nullptr;
  // The read in progress: it may outlast one ReadSome that timed out.
  OVERLAPPED read{};
  bool reading = false;
  // The system writes here while a read is pending, so this buffer must not move or be freed
  // before that read has ended.
  char chunk[65536];
};

ClientLink::ClientLink() : m_state(std::make_unique<State>()) {
  // A manual-reset event: a wait that succeeds doesn't clear it, so ReadSome resets it before each
  // new read.
  m_state->read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ClientLink::~ClientLink() {
  Close();
  // Only after Close, since a read still pending would signal this event.
  CloseHandle(m_state->read.hEvent);
}

bool ClientLink::Connect(const std::string& version) {
  Close();
  for (const std::string& path : ClientChannels(version)) {
    m_state->pipe = static_cast<HANDLE>(platform::ConnectControlPipe(path));
    if (m_state->pipe)
      return true;
  }
  return false;
}

bool ClientLink::IsOpen() const {
  return m_state->pipe != nullptr;
}

bool ClientLink::Send(const std::string& text) {
  OVERLAPPED overlapped{};
  // An event of its own, since a read may be pending on the same pipe with the event in State.
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  const bool started = WriteFile(m_state->pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &overlapped) ||
                       GetLastError() == ERROR_IO_PENDING;
  // The client reads its request at once; a full pipe is a client gone wrong.
  if (started && WaitForSingleObject(overlapped.hEvent, 10000) != WAIT_OBJECT_0)
    CancelIoEx(m_state->pipe, &overlapped);
  // Waits for the real end of the write even after the cancel, because the system uses overlapped,
  // which lives on this stack, until then. A short write counts as a failure.
  const bool ok = started && GetOverlappedResult(m_state->pipe, &overlapped, &n, TRUE) && n == text.size();
  CloseHandle(overlapped.hEvent);
  return ok;
}

ClientLink::Read ClientLink::ReadSome(std::string* buffer, int timeoutMs) {
  State& s = *m_state;
  if (!s.reading) {
    ResetEvent(s.read.hEvent);
    // A read that completes at once signals the event too, so both outcomes go on to the same
    // wait.
    if (!ReadFile(s.pipe, s.chunk, sizeof s.chunk, nullptr, &s.read) && GetLastError() != ERROR_IO_PENDING)
      return Read::End;
    s.reading = true;
  }
  // After a time-out reading stays true, so the next call waits for the same read instead of
  // starting a second one into chunk.
  if (WaitForSingleObject(s.read.hEvent, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
    return Read::TimedOut;
  s.reading = false;
  DWORD n = 0;
  if (!GetOverlappedResult(s.pipe, &s.read, &n, FALSE) || n == 0)
    return Read::End;
  buffer->append(s.chunk, n);
  return Read::Data;
}

void ClientLink::Close() {
  State& s = *m_state;
  if (!s.pipe)
    return;
  if (s.reading) {
    // The cancel is only a request. Waiting for the result makes sure that nothing writes to chunk
    // or the OVERLAPPED any more when the caller goes on to free them.
    CancelIoEx(s.pipe, &s.read);
    DWORD n = 0;
    GetOverlappedResult(s.pipe, &s.read, &n, TRUE);
    s.reading = false;
  }
  CloseHandle(s.pipe);
  s.pipe = nullptr;
}

struct ClientStart::State {
  HANDLE process = nullptr;
};

ClientStart::ClientStart() : m_state(std::make_unique<State>()) {}

ClientStart::~ClientStart() {
  if (m_state->process)
    CloseHandle(m_state->process);
}

// Without this console and without any of this program's handles.
bool ClientStart::Start(const std::string& program, std::string* error) {
  const std::wstring path = Wide(program);
  // Quoted, so that a path with spaces stays one argument. It is a separate, writable string
  // because CreateProcessW may change the command line it is given.
  std::wstring line = L"\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                      nullptr, nullptr, &startup, &info)) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   GetLastError(), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    *error = text ? Narrow(text) : "CreateProcess failed";
    LocalFree(text);
    while (!error->empty() && (error->back() == '\n' || error->back() == '\r'))
      error->pop_back();
    return false;
  }
  // Both returned handles belong to the caller; only the process handle is needed later, for
  // Ended.
  CloseHandle(info.hThread);
  m_state->process = info.hProcess;
  return true;
}

bool ClientStart::Ended() {
  // A process handle stays signalled after the process ends, so this can be asked again and again.
  // With nothing started it counts as ended.
  return !m_state->process || WaitForSingleObject(m_state->process, 0) == WAIT_OBJECT_0;
}

std::string OwnFolder() {
  const std::string self = platform::ExecutablePath();
  return self.substr(0, self.find_last_of("\\/") + 1);
}

// The client is installed beside this command (sorvanevpn.exe there is the
// engine).
std::string FindClientProgram(const std::string& folder, const std::string&) {
  return folder + "SorvaneVPNGui.exe";
}

void SleepMs(int ms) {
  Sleep(static_cast<DWORD>(ms));
}

} // namespace ctl
