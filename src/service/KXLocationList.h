#pragma once

#include <memory>
#include <string>

#include <wx/config.h>
#include <wx/string.h>

#include "base/UserFiles.h"
#include "service/TalLocation.h"

// The location list request (which is also the sign-in), the installation of
// a reply as the application's location tree, and the scrambled copy of the
// last good list that stands in when the server can't be reached.

inline constexpr const char* kLocationCacheName = kx::files::kLocationCache;
// A cache at least this old is discarded instead of used.
inline constexpr long kLocationCacheMaxAge = 3600;

// The system facts that identify this client to the server.
struct ClientIdentityInputs {
  wxString userId;       // logon name
  wxString fullHostName; // cut at its first "." when used
  wxString userFolder;   // with its trailing separator
  wxString osDescription;
};

// The facts of this machine and user, for the given user folder.
ClientIdentityInputs SystemIdentityInputs(const wxString& userFolder);

// "<user id>|<short host name>|<user folder>"
wxString ClientIdentity(const ClientIdentityInputs& who);

// "/api/proxies_list/<email>/<password>/sorvane_vpn:2.9.3/<md5>/<base64>?lu=<n>",
// to append to the API server's base address; n is the stored
// "LocationCount". The e-mail and the password are percent-encoded, so a
// '/', '?' or '#' in them stays inside its path segment.
wxString BuildLocationListUrl(const wxConfigBase& settings, const wxString& email, const wxString& password,
                              const ClientIdentityInputs& who);

// Byte n is combined with n & 0xff by exclusive-or; the same call undoes it.
std::string ScrambleLocationCache(std::string bytes);

// The application's locations. Whoever holds a TalCountry* of a tree may
// keep it for the rest of the run; current is re-resolved by key whenever a
// list is installed.
struct LocationState {
  TalLocationTree tree;
  // The location of the running or queued connection; null for none.
  TalCountry* current = nullptr;
};

// Builds the tree of a list document; null when the text is empty, is not
// XML, has another root element or is refused by the builder. counter
// starts at TAL_CountryBase and ends at the last country's id. Touches no
// shared state, so a worker thread may use it to check a reply.
std::unique_ptr<TalRegion> ParseLocationDocument(const wxString& text, int& counter);

// Installs the list in text as state's tree; true when a list was installed.
// With handleCache, a good list is saved as the cache in userFolder and a
// bad or empty one is replaced by the cached list when that is less than an
// hour old. quiet leaves out the progress lines of the log. Resets the
// stored "LocationCount" after an install. Main thread only: it replaces the
// tree that the menu and the connection logic read.
bool ParseProxiesList(LocationState& state, wxConfigBase& settings, const wxString& userFolder, const wxString& text,
                      bool handleCache, bool quiet);
