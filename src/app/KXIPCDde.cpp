// Single instance on Windows: "Raise" by the framework's DDE (wxServer and
// wxClient are DDE's there). The DDE callbacks run on the main thread, in
// the message loop, and only post an event.
#include "app/KXIPC.h"

#include <wx/ipc.h>
#include <wx/utils.h>

#include "base/KXVersion.h"
#include "platform/Folders.h"

namespace {

class IPCConnection : public wxConnection {
public:
  explicit IPCConnection(ControlHost& host) : m_host(host) {}

  bool OnExec(const wxString& WXUNUSED(topic), const wxString& data) override {
    if (data != "Raise")
      return false;
    m_host.Raise();
    return true;
  }

private:
  ControlHost& m_host;
};

class DdeServer : public wxServer {
public:
  explicit DdeServer(ControlHost& host) : m_host(host) {}

  // Any topic. The framework deletes the connection when the caller leaves.
  wxConnectionBase* OnAcceptConnection(const wxString& WXUNUSED(topic)) override {
    return new IPCConnection(m_host);
  }

private:
  ControlHost& m_host;
};

} // namespace

wxString IPCServicePath() {
  return wxString("sorvanevpn") + KX_VERSION_SHORT + wxGetUserName();
}

struct IPCServer::Parts {
  explicit Parts(ControlHost& host) : dde(host), channel(host) {}
  DdeServer dde;
  // The command line's channel, over platform's ControlServer (a named
  // pipe on Windows); its name is the service's.
  ControlChannel channel;
};

IPCServer::IPCServer(ControlHost& host) : m_parts(std::make_unique<Parts>(host)) {}

IPCServer::~IPCServer() = default;

bool IPCServer::Create(const wxString& service) {
  // The pipe's stand-in file in the user's private run-time folder, where
  // the command line looks for it (a bare name would land in whatever the
  // current folder is at the start, often one the user cannot write).
  const std::string folder = platform::RuntimeFolder();
  if (!folder.empty())
    m_parts->channel.Start(wxString::FromUTF8(folder.c_str()) + "\\" + service);
  return m_parts->dde.Create(service);
}

void IPCServer::StatusMaybeChanged() {
  m_parts->channel.StatusMaybeChanged();
}

bool IPCClient::Execute(const wxString& service, const wxString& topic, const wxString& command) {
  wxClient client;
  wxConnectionBase* connection = client.MakeConnection(wxGetHostName(), service, topic);
  if (!connection)
    return false;
  const bool accepted = connection->Execute(command);
  connection->Disconnect();
  delete connection;
  return accepted;
}
