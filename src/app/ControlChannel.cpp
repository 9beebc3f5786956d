/*
 * Serves the requests that reach the client over its local control socket: a line is parsed into a
 * command, run against the application's state or its tray menu, and answered, mostly in JSON. The
 * server's callbacks come on its own thread and only post to the main thread, where requests are
 * handled and the followers kept. A connection is finished after its answer, or stays open as a
 * follower or for the length of a network test. Followers get a status line when something visible
 * changes and a heartbeat while connected, both sent by one routine that compares with the last
 * status sent.
 */
#include "app/ControlChannel.h"

#include <ctime>

#include <wx/app.h>
#include <wx/tokenzr.h>

// <windows.h>, reached through the framework's headers, makes GetUserName a
// macro for the system's function; the one meant here is the settings'.
#ifdef GetUserName
#undef GetUserName
#endif

#include "base/KXIds.h"
#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "base/Translate.h"
#include "service/TalLocation.h"
#include "ui/KXAppContext.h"
#include "vpn/ConnectionControl.h"
#include "vpn/Favorites.h"
#include "vpn/KXRecentConnections.h"
#include "vpn/LocationDirectory.h"
#include "vpn/LocationSearch.h"
#include "vpn/TrayMenuModel.h"

namespace {

// A stream says the byte counts at least this often while connected.
constexpr time_t kHeartbeatSeconds = 10;

// The names go into the log and the error answers. Raise and Invalid never get here, because
// OnRequest returns for them first.
const char* CommandName(ControlCommand command) {
  switch (command) {
  case ControlCommand::Connect:
    return "connect";
  case ControlCommand::Disconnect:
    return "disconnect";
  case ControlCommand::Reconnect:
    return "reconnect";
  case ControlCommand::NetworkTest:
    return "network-test";
  case ControlCommand::Show:
    return "show";
  case ControlCommand::Quit:
    return "quit";
  case ControlCommand::AllowTraffic:
    return "allow-traffic";
  case ControlCommand::Status:
    return "status";
  case ControlCommand::Follow:
    return "follow";
  case ControlCommand::Locations:
    return "locations";
  case ControlCommand::Search:
    return "search";
  case ControlCommand::Favorite:
    return "favorite";
  case ControlCommand::Find:
    return "find";
  default:
    return "request";
  }
}

// The round-trip function keeps a reference to the directory's table rather than a copy, so the
// extras are for use within the request that asked for them.
LocationExtras Extras(KXAppContext& app) {
  LocationExtras extras;
  extras.favorites = ReadFavorites(app.Settings());
  const RoundTripTable& trips = app.Directory().RoundTrips();
  extras.roundTripMs = [&trips](const TalCountry& country) { return trips.Ms(country.key.Str()); };
  extras.fastest = trips.Fastest(app.Locations().tree.Root(), &extras.fastestMs);
  return extras;
}

} // namespace

// m_self is a shared pointer to a plain pointer to this object. Calls posted to the main thread
// hold it weakly, so they don't keep the channel alive and can tell when it is gone.
ControlChannel::ControlChannel(ControlHost& host)
    : m_host(host), m_self(std::make_shared<ControlChannel*>(this)), m_tick(&m_timerOwner) {
  m_timerOwner.Bind(wxEVT_TIMER, &ControlChannel::OnTick, this);
}

// Calls already posted may still run after this. They find the weak pointer expired, or the
// pointer inside it null, and do nothing.
ControlChannel::~ControlChannel() {
  Stop();
  *m_self = nullptr;
}

bool ControlChannel::Start(const wxString& path) {
  // Captured in place of this, which the posted calls could outlive.
  std::weak_ptr<ControlChannel*> self = m_self;
  // Both on the socket's thread: only handed to the main thread.
  auto onRequest = [self](Id id, std::string line) {
    wxTheApp->CallAfter([self, id, line = std::move(line)] {
      if (auto channel = self.lock(); channel && *channel)
        (*channel)->OnRequest(id, line);
    });
  };
  auto onGone = [self](Id id) {
    // Goes through the same queue as the requests, so a connection's end is handled after the
    // requests posted before it.
    wxTheApp->CallAfter([self, id] {
      if (auto channel = self.lock(); channel && *channel)
        (*channel)->OnGone(id);
    });
  };
  std::string error;
  if (!m_server.Start(std::string(path.utf8_str()), onRequest, onGone, &error)) {
    LogMessage("IPC server not started: %s\n", error.c_str());
    return false;
  }
  return true;
}

void ControlChannel::Stop() {
  m_tick.Stop();
  m_server.Stop();
  m_followers.clear();
}

// A snapshot taken afresh for each answer and each comparison; nothing in it is cached between
// calls.
ControlStatus ControlChannel::CurrentStatus() const {
  KXAppContext& app = m_host.Context();
  const ConnectionControl& connection = app.Connection();
  const ConnectionStatus& record = connection.Status();
  ControlStatus status;
  status.running = app.IsRunning();
  status.state = record.State();
  status.signingIn = m_host.SigningIn();
  // Signing in has a text of its own, which takes the place of the connection record's.
  status.text = status.signingIn ? wxString(_("Signing in…")) : record.GetStatusText(true);
  if (const TalCountry* current = app.Locations().current) {
    status.hasLocation = true;
    status.locationName = current->name.Str();
    status.locationKey = current->key.Str();
  }
  status.since = record.StateSince();
  status.bytesIn = connection.BytesIn();
  status.bytesOut = connection.BytesOut();
  if (IsLoggedIn(status.state))
    status.user = GetUserName(app.Settings());
  status.lastError = record.lastError;
  status.trafficBlocked = connection.TrafficBlocked();
  // The countdown means something only while connecting; in other states 0 is reported, whatever
  // the record still holds.
  status.retryIn = record.State() == Connecting ? record.retryIn : 0;
  return status;
}

// With follow, the connection gets the result line first and then the "initial" status, and stays
// open. Without it, the server is told to finish the connection, so nothing more may be sent to
// that id.
void ControlChannel::Answer(Id id, const std::string& text, bool follow) {
  m_server.Send(id, text);
  if (follow)
    AddFollower(id);
  else
    m_server.Finish(id);
}

void ControlChannel::AddFollower(Id id) {
  const ControlStatus now = CurrentStatus();
  // With others already following, m_lastSent must stay as it is. If the status has moved since
  // their last line, overwriting it here would make SendChanges see no difference, and they would
  // never hear of that change.
  if (m_followers.empty()) {
    // The first stream starts from what it was told.
    m_lastSent = now;
    m_sentAny = true;
    m_lastSentAt = time(nullptr);
  }
  // A connection that can't take its first line does not become a follower.
  if (m_server.Send(id, ControlStatusJson(now, "initial")))
    m_followers.insert(id);
  if (!m_tick.IsRunning())
    m_tick.Start(1000);
}

// Called for connections that never followed too; erasing an unknown id does nothing. The timer
// runs only for followers, so it stops with the last one.
void ControlChannel::OnGone(Id id) {
  m_followers.erase(id);
  if (m_followers.empty())
    m_tick.Stop();
}

// Can be called often: calls that come before the posted check has run are merged into that one
// check.
void ControlChannel::StatusMaybeChanged() {
  if (m_followers.empty() || m_checkQueued)
    return;
  m_checkQueued = true;
  std::weak_ptr<ControlChannel*> self = m_self;
  // The flag is cleared before sending, so a change reported during SendChanges queues a new check
  // instead of being lost. Posting also lets the caller finish its own update before the status is
  // read.
  wxTheApp->CallAfter([self] {
    if (auto channel = self.lock(); channel && *channel) {
      (*channel)->m_checkQueued = false;
      (*channel)->SendChanges(false);
    }
  });
}

// Besides the heartbeat, the tick finds changes that were not announced through
// StatusMaybeChanged.
void ControlChannel::OnTick(wxTimerEvent& WXUNUSED(event)) {
  SendChanges(true);
}

// Sends one line to all followers, or none. A change goes out on either path, a heartbeat only on
// a tick: with the last line sent at 100 and nothing visible changed, the tick at 109 stays silent
// and the one at 110 sends. A change line restarts that count.
void ControlChannel::SendChanges(bool tick) {
  if (m_followers.empty())
    return;
  const ControlStatus now = CurrentStatus();
  const time_t clock = time(nullptr);
  const char* reason = nullptr;
  if (!m_sentAny || !now.ShowsSame(m_lastSent))
    reason = "change";
  else if (tick && now.state == Connected && now.running && clock - m_lastSentAt >= kHeartbeatSeconds)
    reason = "heartbeat";
  if (!reason)
    return;
  // Recorded before sending, as the state that the next comparison is made with.
  m_lastSent = now;
  m_sentAny = true;
  m_lastSentAt = clock;
  const std::string line = ControlStatusJson(now, reason);
  for (auto it = m_followers.begin(); it != m_followers.end();)
    it = m_server.Send(*it, line) ? std::next(it) : m_followers.erase(it);
}

// The order of the checks matters: Raise is answered even while the client is closing, a malformed
// request is refused before anything acts on it, and the remaining commands need a running
// application.
void ControlChannel::OnRequest(Id id, const std::string& line) {
  const ControlRequest request = ParseControlRequest(line);
  KXAppContext& app = m_host.Context();
  if (request.command == ControlCommand::Raise) {
    // A second start: it counts a hung first instance as not answering.
    m_host.Raise();
    // The second start reads a single byte and takes '1' as accepted, so this answer is not JSON.
    Answer(id, "1\n", false);
    return;
  }
  if (request.command == ControlCommand::Invalid) {
    LogMessage("Command line: refused a request (%s).\n", request.error.c_str());
    Answer(id, ControlErrorJson("request", "bad-request", wxString::FromUTF8(request.error.c_str())), false);
    return;
  }
  // Questions are not logged: a status bar may ask every second.
  const bool question = request.command == ControlCommand::Status || request.command == ControlCommand::Follow ||
                        request.command == ControlCommand::Locations || request.command == ControlCommand::Search ||
                        (request.command == ControlCommand::Favorite && request.action == "list");
  if (!question)
    LogMessage("Command line: %s.\n", CommandName(request.command));
  if (!app.IsRunning()) {
    Answer(id, ControlErrorJson(CommandName(request.command), "shutting-down", "The client is closing."), false);
    return;
  }
  switch (request.command) {
  case ControlCommand::Status:
    Answer(id, ControlStatusJson(CurrentStatus(), nullptr), false);
    break;
  case ControlCommand::Follow:
    AddFollower(id);
    break;
  case ControlCommand::Locations: {
    TrayMenuInputs in;
    in.state = app.Connection().Status().State();
    in.locationName = app.Connection().Status().locationName;
    in.root = &app.Locations().tree.Root();
    in.maxRecent = ReadSettingLong(app.Settings(), kx::key::MaxRecentConnections, 5);
    in.recentKeys = ReadSetting(app.Settings(), kx::key::RecentConnectionsKey);
    // The recent locations come from the tray menu's own model, so the answer lists the ones the
    // menu would, under the same limit.
    const TrayMenuModel model = BuildTrayMenuModel(in);
    std::vector<wxString> recent;
    if (IsLoggedIn(in.state)) {
      wxStringTokenizer keys(model.recentKeys, "|", wxTOKEN_STRTOK);
      while (keys.HasMoreTokens())
        recent.push_back(keys.GetNextToken());
    }
    // Signed out, the answer is an empty list and not an error, unlike in Search.
    const TalRegion empty;
    const TalRegion& root = IsLoggedIn(in.state) ? app.Locations().tree.Root() : empty;
    Answer(id, ControlLocationsJson(root, app.Locations().current, recent, Extras(app)), false);
    break;
  }
  case ControlCommand::Search:
    Search(id, request);
    break;
  case ControlCommand::Favorite:
    Favorite(id, request);
    break;
  case ControlCommand::Find:
    if (!IsLoggedIn(app.Connection().Status().State()) || !m_host.TrayMenuHandler()) {
      Answer(id, ControlErrorJson("find", "not-signed-in", "Not signed in: there are no locations to find."), false);
    } else {
      // Answered first: the window runs in a loop of its own.
      Answer(id, ControlResultJson("find", nullptr), false);
      // The event is queued, not processed here, so this handler returns before the window opens.
      // wxQueueEvent takes ownership, hence the new without a delete.
      wxCommandEvent* open = new wxCommandEvent(wxEVT_MENU, ID_MENU_FIND_LOCATION);
      open->SetString(wxString::FromUTF8(request.text.c_str()));
      wxQueueEvent(m_host.TrayMenuHandler(), open);
    }
    break;
  case ControlCommand::Connect:
    Connect(id, request);
    break;
  case ControlCommand::Disconnect:
    Disconnect(id, request);
    break;
  case ControlCommand::Reconnect:
    Reconnect(id, request);
    break;
  case ControlCommand::Show:
    m_host.Raise();
    Answer(id, ControlResultJson("show", nullptr), false);
    break;
  case ControlCommand::Quit:
    // Answered before quitting begins, while the server can still send.
    Answer(id, ControlResultJson("quit", nullptr), false);
    m_host.Quit();
    break;
  case ControlCommand::NetworkTest:
    NetworkTest(id);
    break;
  case ControlCommand::AllowTraffic:
    // The tray's "Allow traffic without VPN": the service is asked while
    // the loop turns.
    app.Connection().LiftHeldBlock();
    // The outcome is read back after the attempt. The administrator's requirement is tested first,
    // as it explains more than a plain "still blocked".
    if (app.Connection().AlwaysOnRequired())
      Answer(id,
             ControlErrorJson("allow-traffic", "always-required",
                              "This computer always requires the VPN; an administrator can change that in the "
                              "preferences."),
             false);
    else if (app.Connection().TrafficBlocked())
      Answer(id, ControlErrorJson("allow-traffic", "still-blocked", "The tunnel service still blocks traffic."), false);
    else
      Answer(id, ControlResultJson("allow-traffic", nullptr), false);
    break;
  default:
    break;
  }
}

// Does what a click in the tray menu does. ProcessEvent runs the handler before it returns, so an
// answer sent afterwards, and the "initial" status of a follower, already reflect what the handler
// did.
void ControlChannel::PickMenuItem(int menuId) {
  wxEvtHandler* tray = m_host.TrayMenuHandler();
  if (!tray)
    return;
  wxCommandEvent pick(wxEVT_MENU, menuId);
  tray->ProcessEvent(pick);
}

void ControlChannel::Connect(Id id, const ControlRequest& request) {
  KXAppContext& app = m_host.Context();
  const ConnectionState state = app.Connection().Status().State();
  if (!IsLoggedIn(state) || !m_host.TrayMenuHandler()) {
    Answer(id, ControlErrorJson("connect", "not-signed-in", "Not signed in: there are no locations to pick."), false);
    return;
  }
  const LocationMatch match = MatchLocation(app.Locations().tree.Root(), wxString::FromUTF8(request.location.c_str()));
  if (match.kind == LocationMatch::Unknown) {
    Answer(id, ControlErrorJson("connect", "unknown-location", "No location has that key or name.", match.candidates),
           false);
    return;
  }
  if (match.kind == LocationMatch::Ambiguous) {
    Answer(id,
           ControlErrorJson("connect", "ambiguous-location", "More than one location has that key or name.",
                            match.candidates),
           false);
    return;
  }
  if (!match.location->available) {
    Answer(id, ControlErrorJson("connect", "unavailable", "The location is not available.", {match.location}), false);
    return;
  }
  PickMenuItem(match.location->eventId);
  // Says that the location was picked, not that the tunnel is up; a caller that wants to see the
  // connection come up asks to follow.
  Answer(id, ControlResultJson("connect", match.location), request.follow);
}

void ControlChannel::Disconnect(Id id, const ControlRequest& request) {
  KXAppContext& app = m_host.Context();
  // The menu offers "Disconnect" only while a connection is up or under way.
  if (IsBusy(app.Connection().Status().State()) && m_host.TrayMenuHandler())
    PickMenuItem(ID_MENU_DISCONNECT);
  // With nothing to disconnect the answer is the same, so the command can be repeated without an
  // error.
  Answer(id, ControlResultJson("disconnect", nullptr), request.follow);
}

void ControlChannel::Reconnect(Id id, const ControlRequest& request) {
  KXAppContext& app = m_host.Context();
  const ConnectionState state = app.Connection().Status().State();
  if (!IsLoggedIn(state) || !m_host.TrayMenuHandler()) {
    Answer(id, ControlErrorJson("reconnect", "not-signed-in", "Not signed in."), false);
    return;
  }
  // The location of the connection, else the most recent one.
  TalCountry* location = app.Locations().current;
  if (!location) {
    const wxString key = MostRecentConnectionKey(app.Settings());
    if (!key.empty())
      location = FindLocationByKey(app.Locations().tree.Root(), key);
  }
  // Reached without a location when there is no current one and either no recent key is stored or
  // the stored key is no longer in the tree.
  if (!location) {
    Answer(id, ControlErrorJson("reconnect", "no-location", "There is no connection or recent location to repeat."),
           false);
    return;
  }
  PickMenuItem(location->eventId);
  Answer(id, ControlResultJson("reconnect", location), request.follow);
}

// Returns while the test still runs. The connection stays open for the watcher's lines, and its
// end callback finishes it.
void ControlChannel::NetworkTest(Id id) {
  // The caller hears of each item as it ends; the dialog stays the user's.
  platform::ControlServer* server = &m_server;
  std::weak_ptr<ControlChannel*> self = m_self;
  CRQItemizedProgress::Watcher watcher;
  // The server is a member of the channel, so its raw pointer may be used only after the check
  // that the channel still exists.
  watcher.rowEnded = [self, server, id](size_t row, const wxString& name, RowIcon icon, const wxString& message) {
    if (auto channel = self.lock(); !channel || !*channel)
      return;
    const char* status = icon == RowIcon::Done ? "passed" : icon == RowIcon::Warning ? "warning" : "failed";
    server->Send(id, ControlTestItemJson(static_cast<int>(row), name, status, message));
  };
  watcher.ended = [self, server, id](bool ok, bool completed) {
    if (auto channel = self.lock(); !channel || !*channel)
      return;
    server->Send(id, ControlTestEndJson(ok, completed));
    server->Finish(id);
  };
  // When no test starts, the callbacks never come, so the refusal has to finish the connection
  // itself.
  if (!m_host.StartNetworkTest(std::move(watcher)))
    Answer(id, ControlErrorJson("network-test", "busy", "A window of the tray is open."), false);
}

void ControlChannel::Search(Id id, const ControlRequest& request) {
  KXAppContext& app = m_host.Context();
  if (!IsLoggedIn(app.Connection().Status().State())) {
    Answer(id, ControlErrorJson("search", "not-signed-in", "Not signed in: there are no locations to search."), false);
    return;
  }
  const LocationExtras extras = Extras(app);
  const LocationIndex& index = app.Directory().IndexOf(app.Locations().tree.Root());
  std::vector<std::pair<const TalCountry*, wxString>> matches;
  // FinderRows gives positions in the index's entries; their order is kept in the answer.
  for (size_t row : FinderRows(index, request.text, extras.favorites))
    matches.emplace_back(index.Entries()[row].location, index.Entries()[row].regionPath);
  Answer(id, ControlSearchJson(wxString::FromUTF8(request.text.c_str()), matches, app.Locations().current, extras),
         false);
}

void ControlChannel::Favorite(Id id, const ControlRequest& request) {
  KXAppContext& app = m_host.Context();
  const TalRegion& root = app.Locations().tree.Root();
  // Listing comes before the sign-in check, so it also works when signed out.
  if (request.action == "list") {
    Answer(id, ControlFavoritesJson(root, app.Locations().current, Extras(app)), false);
    return;
  }
  // A favourite that is not in the list now can still go by its exact key.
  if (request.action == "remove" && !FindLocationByKey(root, wxString::FromUTF8(request.location.c_str()))) {
    const bool changed = RemoveFavorite(app.Settings(), wxString::FromUTF8(request.location.c_str()));
    // If nothing was removed, the text may be a name and not a key, so it goes on to the sign-in
    // check and the matching below.
    if (changed) {
      Answer(id, ControlResultJson("favorite", nullptr, &changed), false);
      return;
    }
  }
  if (!IsLoggedIn(app.Connection().Status().State())) {
    Answer(id, ControlErrorJson("favorite", "not-signed-in", "Not signed in: there are no locations to pick."), false);
    return;
  }
  const LocationMatch match = MatchLocation(root, wxString::FromUTF8(request.location.c_str()));
  if (match.kind != LocationMatch::Found) {
    const bool unknown = match.kind == LocationMatch::Unknown;
    Answer(
        id,
        ControlErrorJson("favorite", unknown ? "unknown-location" : "ambiguous-location",
                         unknown ? "No location has that key or name." : "More than one location has that key or name.",
                         match.candidates),
        false);
    return;
  }
  const wxString key = match.location->key.Str();
  // "list" has returned above, so whatever is not "add" is treated as a removal here. The
  // location's key is what gets stored, even if the request gave its name.
  const bool changed = request.action == "add" ? AddFavorite(app.Settings(), key) : RemoveFavorite(app.Settings(), key);
  Answer(id, ControlResultJson("favorite", match.location, &changed), false);
}
