#pragma once

#include <wx/string.h>

#include <memory>

#include "app/ControlChannel.h"

// Single-instance messaging: a second start asks the first to bring its tray
// forward ("Raise"). On Linux over a per-user local socket, which also
// carries the command line's requests (app/ControlChannel); on Windows by
// the framework's DDE (KXIPCDde.cpp), the service name below and the topic
// "Raise".

// Linux: the socket path of the service for this user; empty when no safe
// place exists for it. Windows: the DDE service name, "sorvanevpn", the
// version and the user's full name.
wxString IPCServicePath();

class IPCServer {
public:
  explicit IPCServer(ControlHost& host);
  ~IPCServer();
  // "Raise" (case-sensitive) posts RaiseEvent to the application and is
  // answered from the main thread, so a hung first instance counts as not
  // answering.
  bool Create(const wxString& service);
  // What the tray shows may have changed: the command line's status
  // streams hear of it.
  void StatusMaybeChanged();

private:
  struct Parts;
  std::unique_ptr<Parts> m_parts;
};

class IPCClient {
public:
  // True when the first instance accepted the command.
  bool Execute(const wxString& service, const wxString& topic, const wxString& command);
};
