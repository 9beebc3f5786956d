#include "app/KXIPC.h"

#include <chrono>
#include <future>
#include <memory>

#include <wx/app.h>
#include <wx/utils.h>

#include "app/KXMainApp.h"
#include "base/KXLog.h"
#include "base/KXVersion.h"
#include "misc/KXMiscFunctions.h"
#include "platform/Folders.h"

wxString IPCServicePath() {
  const std::string folder = platform::RuntimeFolder();
  if (folder.empty())
    return wxString();
  wxString user = wxGetUserName();
  user.Replace("/", "_");
  wxString path = wxString::FromUTF8(folder.c_str()) + "/" + "sorvanevpn" + KX_VERSION_SHORT + user;
  if (strlen(path.utf8_str()) > platform::MaxLocalSocketPath())
    path = wxString::FromUTF8(folder.c_str()) + "/" + "sorvanevpn" + KX_VERSION_SHORT + MD5OfText(user);
  return path;
}

bool IPCConnection::OnExec(const wxString& WXUNUSED(topic), const wxString& data) {
  if (data != "Raise")
    return false;
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  wxTheApp->CallAfter([taken] {
    wxQueueEvent(wxTheApp, new wxCommandEvent(RaiseEvent));
    taken->set_value();
  });
  return done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

bool IPCServer::Create(const wxString& service) {
  std::string error;
  bool ok = m_server.Start(
      std::string(service.utf8_str()),
      [](const std::string& topic, const std::string& command) {
        IPCConnection connection;
        return connection.OnExec(wxString::FromUTF8(topic.c_str()), wxString::FromUTF8(command.c_str()));
      },
      &error);
  if (!ok)
    LogMessage("IPC server not started: %s\n", error.c_str());
  return ok;
}

bool IPCClient::Execute(const wxString& service, const wxString& topic, const wxString& command) {
  return platform::SendLocalCommand(std::string(service.utf8_str()), std::string(topic.utf8_str()),
                                    std::string(command.utf8_str()), 4000) == platform::LocalCommandResult::Accepted;
}
