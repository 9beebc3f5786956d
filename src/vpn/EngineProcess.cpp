#include "vpn/EngineProcess.h"

#include <optional>
#include <string>

#include <wx/app.h>
#include <wx/process.h>
#include <wx/utils.h>

EngineProcesses::~EngineProcesses() {
  // A child still running keeps its process object, which hears its end
  // after this owner is gone: it must find nobody to tell.
  *m_self = nullptr;
}

long EngineProcesses::Start(const std::vector<wxString>& args, EngineEndHandler onEnd) {
  if (args.empty())
    return 0;
  std::vector<std::string> storage;
  storage.reserve(args.size());
  for (const wxString& arg : args)
    storage.emplace_back(arg.utf8_str());
  std::vector<const char*> argv;
  for (const std::string& arg : storage)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  // The end is handled by the process object itself, so it reaches this
  // owner whether or not the process was detached since. It is bound before
  // the start: a child that ends at once (a program that can't be run) is
  // reported from inside wxExecute, before its id is known here.
  auto* process = new wxProcess(static_cast<wxEvtHandler*>(nullptr));
  auto endedEarly = std::make_shared<std::optional<int>>();
  process->Bind(wxEVT_END_PROCESS, [self = m_self, endedEarly](wxProcessEvent& event) {
    if (!*self) {
      event.Skip(); // nobody listens: the framework deletes the object
      return;
    }
    if ((*self)->m_running.count(event.GetPid()))
      (*self)->OnEnded(event.GetPid(), event.GetExitCode());
    else
      *endedEarly = event.GetExitCode();
  });
  const long pid = wxExecute(argv.data(), wxEXEC_ASYNC | wxEXEC_HIDE_CONSOLE, process);
  if (pid <= 0) {
    delete process;
    return 0;
  }
  m_running[pid] = Child{process, std::move(onEnd)};
  if (endedEarly->has_value() && wxTheApp) {
    // Told like any other end: after the caller has the id.
    const int code = **endedEarly;
    wxTheApp->CallAfter([self = m_self, pid, code] {
      if (*self)
        (*self)->OnEnded(pid, code);
    });
  }
  return pid;
}

void EngineProcesses::Kill(long pid) {
  wxKill(pid, wxSIGTERM);
  Detach(pid);
}

void EngineProcesses::Detach(long pid) {
  if (auto it = m_running.find(pid); it != m_running.end())
    it->second.process->Detach();
}

void EngineProcesses::OnEnded(long pid, int exitCode) {
  auto it = m_running.find(pid);
  if (it == m_running.end())
    return;
  Child ended = std::move(it->second);
  m_running.erase(it);
  // Deleting the process object inside its own end handler would crash.
  wxProcess* process = ended.process;
  if (wxTheApp)
    wxTheApp->CallAfter([process] { delete process; });
  if (ended.onEnd)
    ended.onEnd(pid, exitCode);
}
