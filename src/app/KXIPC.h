#pragma once

#include <wx/string.h>

#include <memory>

#include "app/ControlChannel.h"
#include "platform/LocalCommand.h"

// Single-instance messaging: a second start asks the first, over a per-user
// local socket, to bring its tray forward ("Raise"). The same socket carries
// the command line's requests (app/ControlChannel).

// The socket path of the service for this user; empty when no safe place
// exists for it.
wxString IPCServicePath();

class IPCServer {
public:
  explicit IPCServer(ControlHost& host) : m_channel(host) {}
  // "Raise" (case-sensitive) posts RaiseEvent to the application and is
  // answered from the main thread, so a hung first instance counts as not
  // answering.
  bool Create(const wxString& service);
  ControlChannel& Channel() { return m_channel; }

private:
  ControlChannel m_channel;
};

class IPCClient {
public:
  // True when the first instance accepted the command.
  bool Execute(const wxString& service, const wxString& topic, const wxString& command);
};
