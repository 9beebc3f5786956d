#pragma once

#include <memory>
#include <set>
#include <string>

#include <wx/event.h>
#include <wx/string.h>
#include <wx/timer.h>

#include "nettest/RQItemizedProgress.h"
#include "platform/ControlServer.h"
#include "vpn/ControlProtocol.h"

class KXAppContext;
class wxEvtHandler;

// What the channel asks of the application.
class ControlHost {
public:
  virtual ~ControlHost() = default;
  virtual KXAppContext& Context() = 0;
  // The tray icon's handler, where menu picks go; null before and after it.
  virtual wxEvtHandler* TrayMenuHandler() = 0;
  virtual bool SigningIn() const = 0;
  // The tray's "Raise": posted, as from a second start.
  virtual void Raise() = 0;
  // The tray's "Exit".
  virtual void Quit() = 0;
  // The tray's "Network Test", watched; false when it can't start now.
  virtual bool StartNetworkTest(CRQItemizedProgress::Watcher watcher) = 0;
};

// The single-instance socket: a second start's "Raise" and the command
// line's requests (sorvanevpnctl). Requests arrive on the socket's thread
// and are carried out on the main thread, by the tray menu's own handlers;
// answers are queued and written by the socket's thread, so no caller can
// hold up the main thread. Main thread only, but for the socket's thread.
class ControlChannel {
public:
  explicit ControlChannel(ControlHost& host);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  bool Start(const wxString& path);
  void Stop();

  // What the tray shows may have changed: the streams hear of it once the
  // current event is handled.
  void StatusMaybeChanged();

private:
  using Id = platform::ControlServer::Id;
  void OnRequest(Id id, const std::string& line);
  void OnGone(Id id);
  void OnTick(wxTimerEvent& event);
  void SendChanges(bool tick);
  void AddFollower(Id id);
  ControlStatus CurrentStatus() const;
  void Connect(Id id, const ControlRequest& request);
  void Disconnect(Id id, const ControlRequest& request);
  void Reconnect(Id id, const ControlRequest& request);
  void NetworkTest(Id id);
  void Search(Id id, const ControlRequest& request);
  void Favorite(Id id, const ControlRequest& request);
  // The menu item id, picked as a click on it would.
  void PickMenuItem(int id);
  void Answer(Id id, const std::string& text, bool follow);

  ControlHost& m_host;
  platform::ControlServer m_server;
  // Lets callbacks queued for the main thread find out the channel is gone.
  std::shared_ptr<ControlChannel*> m_self;
  std::set<Id> m_followers;
  wxEvtHandler m_timerOwner;
  wxTimer m_tick;
  ControlStatus m_lastSent;
  bool m_sentAny = false;
  time_t m_lastSentAt = 0;
  bool m_checkQueued = false;
};
