#include "misc/KXStartAtLogon.h"

#include <string>
#include <unistd.h>

#include <wx/utils.h>

#include "misc/KXMiscFunctions.h"
#include "platform/Autostart.h"
#include "platform/Folders.h"

bool IsStartAtLogonEnabled() {
  return platform::IsAutostartEnabled(kStartAtLogonName);
}

bool SetStartAtLogon(bool enable, wxString* error) {
  std::string reason;
  bool done = false;
  if (!enable) {
    done = platform::DisableAutostart(kStartAtLogonName, &reason);
  } else {
    const std::string program = platform::ExecutablePath();
    if (program.empty()) {
      reason = "the running program's path is unknown";
    } else {
      const std::string entry(std::string((GetExeFolder(true) + kAutostartTemplateName).utf8_str()));
      done = platform::EnableAutostart(kStartAtLogonName, program, entry, &reason);
    }
  }
  if (!done && error)
    *error = wxString::FromUTF8(reason.c_str());
  return done;
}

bool NWExecuteWithUACIfNeeded(const wxString& program, bool wait, const std::vector<wxString>& args, bool hide,
                              long* exitCode) {
  std::vector<std::string> storage;
  if (geteuid() != 0)
    storage.emplace_back("pkexec");
  storage.emplace_back(program.utf8_str());
  for (const wxString& arg : args)
    storage.emplace_back(arg.utf8_str());
  std::vector<const char*> argv;
  for (const std::string& arg : storage)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  const int hideFlag = hide ? wxEXEC_HIDE_CONSOLE : wxEXEC_SHOW_CONSOLE;
  if (wait) {
    // The caller waits for the answer; nothing else may run meanwhile.
    const long code = wxExecute(argv.data(), wxEXEC_SYNC | wxEXEC_NOEVENTS | hideFlag);
    if (exitCode)
      *exitCode = code;
    return code != -1;
  }
  const long pid = wxExecute(argv.data(), wxEXEC_ASYNC | hideFlag);
  if (exitCode)
    *exitCode = 0;
  return pid > 0;
}
