#pragma once

#include <functional>
#include <memory>

#include <wx/icon.h>
#include <wx/string.h>
#include <wx/timer.h>

#include "ui/KXAppContext.h"
#include "vpn/TrayHostChoice.h"
#include "vpn/TrayMenuModel.h"
#include "vpn/TrayPresence.h"

class TrayWindow;
class XEmbedTrayWatch;
class wxEvtHandler;
class wxWindow;

// Keeps the client visible where no tray shows its icon: hears the desktop's
// hosts (the tray icon tells what the session bus says, the X screen's tray
// manager is watched here), and shows the client's own window while nobody
// shows the icon. Owned by the tray icon; its commands go to the icon's
// handlers.
class TrayStandIn {
public:
  // commands: the tray icon, which handles the menu's events. model: the
  // tray menu as it is now. statusNotifierHost: whether a host shows
  // StatusNotifierItems at start.
  TrayStandIn(KXAppContext& app, wxEvtHandler& commands, std::function<TrayMenuModel()> model, bool statusNotifierHost);
  ~TrayStandIn();
  TrayStandIn(const TrayStandIn&) = delete;
  TrayStandIn& operator=(const TrayStandIn&) = delete;

  // The kind of icon shown now.
  void ShownKind(TrayKind kind);
  // A StatusNotifierWatcher with a host came or went.
  void StatusNotifierHost(bool hosted);
  // What the tray shows now: its image and status text.
  void Update(const wxIcon& image, const wxString& status);
  // The menu may have changed: the window follows (each tick of the frame).
  void Sync();
  // A second start or "show": true when the window came forward (no icon is
  // seen), false when it is the tray icon's to answer.
  bool Raise();
  bool IconSeen() const { return TrayIconSeen(m_kind, m_hosts); }
  // The window while there is one.
  wxWindow* Window() const;
  // A submenu of the window is open (its loop runs), and its close.
  bool IsMenuOpen() const;
  void CancelMenu();

private:
  void HostsChanged();
  void Settle();
  void ShowWindow();
  void OnClosed();

  KXAppContext& m_app;
  wxEvtHandler& m_commands;
  std::function<TrayMenuModel()> m_model;
  TrayKind m_kind = TrayKind::XEmbed;
  TrayHosts m_hosts;
  TrayWindowPolicy m_policy;
  wxTimer m_settle;
  wxIcon m_image;
  wxString m_status;
  TrayWindow* m_window = nullptr;
#ifdef __WXGTK__
  std::unique_ptr<XEmbedTrayWatch> m_xembed;
#endif
};
