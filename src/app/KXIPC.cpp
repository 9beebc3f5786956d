/*
 * Works out the per-user socket path both starts must agree on; the server side hands its calls to
 * a ControlChannel, the client side sends one command.
 */
#include "app/KXIPC.h"

#include <cstring>

#include <wx/utils.h>

#include "base/KXVersion.h"
#include "misc/KXMiscFunctions.h"
#include "platform/Folders.h"
#include "platform/LocalCommand.h"

wxString IPCServicePath() {
  const std::string folder = platform::RuntimeFolder();
  if (folder.empty())
    return wxString();
  wxString user = wxGetUserName();
  // A slash would split the file name into folders: "a/b" becomes "a_b".
  user.Replace("/", "_");
  wxString path = wxString::FromUTF8(folder.c_str()) + "/" + "sorvanevpn" + KX_VERSION_SHORT + user;
  // Counted in UTF-8 bytes, not characters: "é" takes two. A hash keeps long names short and
  // distinct.
  if (strlen(path.utf8_str()) > platform::MaxLocalSocketPath())
    path = wxString::FromUTF8(folder.c_str()) + "/" + "sorvanevpn" + KX_VERSION_SHORT + MD5OfText(user);
  return path;
}

struct IPCServer::Parts {
  explicit Parts(ControlHost& host) : channel(host) {}
  ControlChannel channel;
};

IPCServer::IPCServer(ControlHost& host) : m_parts(std::make_unique<Parts>(host)) {}

// Defined here because unique_ptr can only delete Parts where its definition is known.
IPCServer::~IPCServer() = default;

bool IPCServer::Create(const wxString& service) {
  return m_parts->channel.Start(service);
}

void IPCServer::StatusMaybeChanged() {
  m_parts->channel.StatusMaybeChanged();
}

bool IPCClient::Execute(const wxString& service, const wxString& topic, const wxString& command) {
  return platform::SendLocalCommand(std::string(service.utf8_str()), std::string(topic.utf8_str()),
                                    std::string(command.utf8_str()), 4000) == platform::LocalCommandResult::Accepted;
}
