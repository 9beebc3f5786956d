/*
 * Queries, enables and disables the autostart entry under one shared name, and refuses to enable
 * it, with a reason, when the executable's path is unknown.
 */
#include "misc/KXStartAtLogon.h"

#include <string>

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
      // GetExeFolder ends its result with a separator, so the template's name can be appended
      // directly.
      const std::string entry(std::string((GetExeFolder(true) + kAutostartTemplateName).utf8_str()));
      done = platform::EnableAutostart(kStartAtLogonName, program, entry, &reason);
    }
  }
  if (!done && error)
    *error = wxString::FromUTF8(reason.c_str());
  return done;
}
