#pragma once

#include <string>

#include <wx/string.h>

class TalRegion;

// "Always require the VPN": a choice for the whole computer, kept by the
// tunnel service, changed only with an administrator's consent (the service
// asks polkit). While it holds, traffic leaves only through a tunnel, except
// to the servers the client names: the sign-in's servers and the VPN
// servers of the last location list. The engine carries the requests.
enum class AlwaysOnState { Unknown, Off, On };

// The engine's answer: "on" or "off" on its first line.
AlwaysOnState ParseAlwaysOnAnswer(const std::string& output);

// The list the service takes ("api|server <host> <port>" lines): the hosts
// of the API and single sign-on addresses (their ports, else 443) and every
// location's server and alternate proxies, once each. Hosts that are not
// plain host names or addresses are left out.
std::string AlwaysOnAllowList(const wxString& apiUrl, const wxString& ssoUrl, const TalRegion& root);

// What holds; Unknown when the engine or the service does not answer.
AlwaysOnState AskAlwaysOn(const wxString& enginePath);
// Turns it on or off. The service asks for an administrator, which may take
// a while (a password prompt): the calling thread's waiter keeps the loop
// turning. What holds afterwards; the refusal's text in error.
AlwaysOnState ChangeAlwaysOn(const wxString& enginePath, bool on, bool forwardedFree, wxString* error);
// Hands the list to the service; false when it was not taken.
bool ReportAlwaysOnAllowList(const wxString& enginePath, const std::string& list);
