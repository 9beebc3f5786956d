// The engine processes on Windows: started with a console of their own that
// is never shown, each watched by a system wait on its process handle whose
// end is handed to the main thread.
#include "vpn/EngineProcess.h"

#include <windows.h>

#include <memory>
#include <string>

#include <wx/app.h>

#include "base/KXLog.h"
#include "platform/win/WinText.h"

namespace {

// Who a wait tells: gone with its owner, while the wait may still fire.
using Owner = std::shared_ptr<EngineProcesses*>;

struct WaitContext {
  Owner owner;
  long pid;
  HANDLE process;
};

int ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code))
    return -1;
  return static_cast<int>(code);
}

} // namespace

EngineProcesses::~EngineProcesses() {
  *m_self = nullptr;
  for (auto& [pid, child] : m_running) {
    // Waits for a callback in flight; none comes after.
    if (child.wait)
      UnregisterWaitEx(child.wait, INVALID_HANDLE_VALUE);
    if (child.process)
      CloseHandle(child.process);
  }
}

long EngineProcesses::Start(const std::vector<wxString>& args, EngineEndHandler onEnd) {
  if (args.empty())
    return 0;
  const std::wstring program = args[0].ToStdWstring();
  std::wstring commandLine = L"\"" + program + L"\"";
  for (size_t i = 1; i < args.size(); ++i)
    commandLine += L" " + platform::win::QuotedArgument(args[i].ToStdWstring());

  // A console of its own, hidden, as a console program run by the tray
  // gets it; no handle of the client is inherited.
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESHOWWINDOW;
  start.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &start, &pi)) {
    LogMessage("The VPN engine %s can't be started: error %lu\n", static_cast<const char*>(args[0].utf8_str()),
               GetLastError());
    return 0;
  }
  CloseHandle(pi.hThread);
  const long pid = static_cast<long>(pi.dwProcessId);
  Child& child = m_running[pid];
  child.onEnd = std::move(onEnd);
  child.process = pi.hProcess;
  auto* context = new WaitContext{m_self, pid, pi.hProcess};
  HANDLE wait = nullptr;
  if (RegisterWaitForSingleObject(&wait, pi.hProcess, reinterpret_cast<WAITORTIMERCALLBACK>(&OnProcessSignalled),
                                  context, INFINITE, WT_EXECUTEONLYONCE)) {
    child.wait = wait;
  } else {
    // Without a wait its end is found by WaitForEnds only.
    delete context;
    LogMessage("The VPN engine's end can't be watched: error %lu\n", GetLastError());
  }
  return pid;
}

// On a thread of the system's pool: only posts to the main thread.
void __stdcall EngineProcesses::OnProcessSignalled(void* data, unsigned char) {
  std::unique_ptr<WaitContext> context(static_cast<WaitContext*>(data));
  const int exitCode = ExitCodeOf(context->process);
  if (!wxTheApp)
    return;
  wxTheApp->CallAfter([owner = context->owner, pid = context->pid, exitCode] {
    if (EngineProcesses* self = *owner)
      self->OnEnded(pid, exitCode);
  });
}

void EngineProcesses::Kill(long pid) {
  // The engine is asked to stop by the exit event; this is the hard end of
  // one that is no longer wanted.
  auto it = m_running.find(pid);
  if (it != m_running.end() && it->second.process)
    TerminateProcess(it->second.process, 1);
}

void EngineProcesses::Detach(long) {
  // The wait reports every end either way.
}

void EngineProcesses::WaitForEnds(int milliseconds) {
  // The loop that would run the posted ends is over: the handles are
  // waited for here and the ends reported at once.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
  while (!m_running.empty()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline)
      return;
    auto it = m_running.begin();
    for (; it != m_running.end(); ++it)
      if (!it->second.process || WaitForSingleObject(it->second.process, 0) == WAIT_OBJECT_0)
        break;
    if (it == m_running.end()) {
      Sleep(20);
      continue;
    }
    const long pid = it->first;
    const int exitCode = it->second.process ? ExitCodeOf(it->second.process) : -1;
    OnEnded(pid, exitCode);
  }
}

void EngineProcesses::OnEnded(long pid, int exitCode) {
  auto it = m_running.find(pid);
  if (it == m_running.end())
    return;
  Child ended = std::move(it->second);
  m_running.erase(it);
  // Once its callback, which reads the handle, is done.
  if (ended.wait)
    UnregisterWaitEx(ended.wait, INVALID_HANDLE_VALUE);
  if (ended.process)
    CloseHandle(ended.process);
  if (ended.onEnd)
    ended.onEnd(pid, exitCode);
}
