#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <wx/string.h>

#include "vpn/ConnectionState.h"

class TalCountry;
class TalRegion;

// The command line's requests to the running client and the client's JSON
// answers, without any window or socket: the application's control channel
// (app/ControlChannel) reads a request line with ParseControlRequest, carries
// it out with the tray menu's own code and answers with the texts made here.
// docs/CONTROL.md is the contract of these texts.

// The version of the JSON texts; raised when a field changes its meaning or
// goes away (new fields may come without it).
inline constexpr int kControlVersion = 1;

enum class ControlCommand {
  Invalid,
  Raise, // a second start of the client: answered "1" or "0", no JSON
  Status,
  Follow,
  Locations,
  Connect,
  Disconnect,
  Reconnect,
  NetworkTest,
  Show,
  Quit,
  AllowTraffic,
  Search,   // the locations whose texts hold what was typed
  Favorite, // add, remove or list the favourites
  Find,     // opens the window that finds a location
};

struct ControlRequest {
  ControlCommand command = ControlCommand::Invalid;
  // Connect, Favorite add and remove: what the caller typed for the location
  // (UTF-8).
  std::string location;
  // Search, Find: the text to look for (UTF-8; Find: may be empty).
  std::string text;
  // Favorite: "add", "remove" or "list".
  std::string action;
  // After the answer, the status follows as with Follow (for the caller's
  // --wait).
  bool follow = false;
  // Invalid: why, in English.
  std::string error;
};

// The line without its line end: fields separated by tabs, the command
// first. "connect<TAB>LOCATION[<TAB>follow]", "disconnect[<TAB>follow]",
// "reconnect[<TAB>follow]", "search<TAB>TEXT", "favorite<TAB>add<TAB>LOCATION",
// "favorite<TAB>remove<TAB>LOCATION", "favorite<TAB>list", "find[<TAB>TEXT]",
// or a command alone. The single line "Raise" is a
// second start of the client. Anything else, a text that is not UTF-8 or
// holds control characters, or a field over 1024 bytes is Invalid.
ControlRequest ParseControlRequest(const std::string& line);

// The request line for a request (the caller's side).
std::string FormatControlRequest(const ControlRequest& request);

// What the tray shows, as the command line reports it.
struct ControlStatus {
  ConnectionState state = Working;
  bool running = true;
  // A sign-in of the user's is in flight (the tray says "Signing in…").
  bool signingIn = false;
  // The connection's location (being connected, connected or queued).
  bool hasLocation = false;
  wxString locationName;
  wxString locationKey;
  time_t since = 0;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  // The signed-in user's name; empty when signed out.
  wxString user;
  wxString lastError;
  // The service holds the kill switch for the user while no tunnel runs
  // (the tray says "Traffic blocked: no VPN").
  bool trafficBlocked = false;
  // Connecting: the seconds until the next attempt starts (the pause after
  // an engine's unexpected end); 0 while an engine runs or none is due.
  int retryIn = 0;
  // The tray's brief status text.
  wxString text;

  // Everything the tray shows is the same (the byte counts are not shown).
  bool ShowsSame(const ControlStatus& other) const;
};

// "connected", "connecting", "disconnecting", "disconnected", "signed-out",
// "signing-in", "starting" or "shutting-down".
const char* ControlStateName(const ControlStatus& status);

// reason: null for the answer to "status"; "initial", "change" or
// "heartbeat" for the lines of a stream. One line, with its line end.
std::string ControlStatusJson(const ControlStatus& status, const char* reason);

// What the answers say of a location beyond the list: whether it is a
// favourite, and its round trip in milliseconds (-1: not measured, or no
// answer).
struct LocationExtras {
  std::vector<wxString> favorites;
  std::function<long(const TalCountry&)> roundTripMs;
  // The location the menu offers as "Fastest location", and its round trip;
  // null while none answered.
  const TalCountry* fastest = nullptr;
  long fastestMs = -1;
};

// The locations as the tray menu shows them: regions with their locations,
// the favourites and the recent ones (keys as the menu lists them). One line.
std::string ControlLocationsJson(const TalRegion& root, const TalCountry* current,
                                 const std::vector<wxString>& recentKeys, const LocationExtras& extras = {});

// The locations a search found, in the order the search window lists them,
// each with the regions above it. One line.
std::string ControlSearchJson(const wxString& text, const std::vector<std::pair<const TalCountry*, wxString>>& matches,
                              const TalCountry* current, const LocationExtras& extras);

// The favourites whose locations are in the list, in their order, and the
// keys of those that are not. One line.
std::string ControlFavoritesJson(const TalRegion& root, const TalCountry* current, const LocationExtras& extras);

// The outcome of a command that changes something; changed, when given, says
// whether it did (a favourite added twice is no change).
std::string ControlResultJson(const char* command, const TalCountry* location, const bool* changed = nullptr);

// code: a fixed word ("unknown-location", "ambiguous-location",
// "not-signed-in", "unavailable", "no-location", "busy", "bad-request",
// "shutting-down");
// message: English, for logs. candidates: the locations that came close.
std::string ControlErrorJson(const char* command, const char* code, const wxString& message,
                             const std::vector<const TalCountry*>& candidates = {});

// One item of the network test as it ends, and the test's end.
std::string ControlTestItemJson(int index, const wxString& name, const char* status, const wxString& message);
std::string ControlTestEndJson(bool ok, bool completed);

// Which location a typed text means: a key or a name, without regard to
// case; an exact key wins, then an exact name, then a unique prefix of a
// key or a name.
struct LocationMatch {
  enum Kind { Found, Ambiguous, Unknown };
  Kind kind = Unknown;
  TalCountry* location = nullptr;
  // Ambiguous: the locations that match; Unknown: those whose key or name
  // holds the text, else none.
  std::vector<const TalCountry*> candidates;
};

LocationMatch MatchLocation(const TalRegion& root, const wxString& typed);
