#pragma once

#include <wx/string.h>

#include "platform/LocalCommand.h"

// Single-instance messaging: a second start asks the first, over a per-user
// local socket, to bring its tray forward ("Raise").

// The socket path of the service for this user; empty when no safe place
// exists for it.
wxString IPCServicePath();

class IPCConnection {
public:
  // Accepts "Raise" (case-sensitive) by posting RaiseEvent to the
  // application; waits until the main thread took it, so a hung first
  // instance counts as not answering.
  bool OnExec(const wxString& topic, const wxString& data);
};

class IPCServer {
public:
  bool Create(const wxString& service);

private:
  platform::LocalCommandServer m_server;
};

class IPCClient {
public:
  // True when the first instance accepted the command.
  bool Execute(const wxString& service, const wxString& topic, const wxString& command);
};
