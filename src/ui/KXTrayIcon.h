#pragma once

#include <memory>

#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>

#include "nettest/RQItemizedProgress.h"
#include "ui/KXAppContext.h"
#include "ui/TrayMenuBuilder.h"
#include "vpn/TrayHostChoice.h"

#ifdef __WXGTK__
class StatusNotifierTray;
class StatusNotifierWatch;
#endif

class CKXMainGUI;
class TrayStandIn;

// The notification-area icon: its image and tooltip show the connection
// state, its balloon (a desktop notification) announces changes. Shown as a
// StatusNotifierItem while a watcher on the session bus hosts one, as an
// XEmbed icon otherwise; the same menu, images and handlers either way. On
// Windows the notification area's icon, whose balloon is its own.
class CKXTrayIcon : public wxTaskBarIcon {
public:
  // The frame owns the icon and outlives it.
  CKXTrayIcon(KXAppContext& app, CKXMainGUI& frame);
  ~CKXTrayIcon() override;

  void RefreshStatus(bool showBalloon, bool blinking);
  void PopupTrayMenu(bool atTaskbarCorner);
  // What a click on the balloon does: the menu, or the open dialog forward.
  void OnBalloonClick();
  const wxString& LastTooltipStatus() const { return m_lastStatus; }
  // The tray menu, or a menu of the client's own window.
  bool IsMenuOpen() const;
  // Closes an open menu; its loop returns soon after.
  void CancelMenu();
  // Whether the icon is on the desktop, of either kind.
  bool IsShownInTray();
  // The StatusNotifierItem's menu stays exported: made again when what it
  // shows has changed. Called on every tick of the frame's timer.
  void SyncIndicatorMenu();
  // The menu's "Network Test" with a watcher of its rows (the command line);
  // false when a dialog of the tray is open already or the program closes.
  bool StartNetworkTest(CRQItemizedProgress::Watcher watcher);
  // A second start or "show" where no tray shows the icon: the client's own
  // window comes forward (true). False: the icon is seen, the tray answers.
  bool RaiseWindow();
  // That window while there is one (kept enabled during a sign-in, as the
  // hidden frame is).
  wxWindow* StandInWindow() const;

protected:
  wxMenu* CreatePopupMenu() override;

private:
  void OnLeftUp(wxTaskBarIconEvent& event);
  void OnBalloonClicked(wxTaskBarIconEvent& event);
  void OnRightUp(wxTaskBarIconEvent& event);
  void OnLeftDoubleClick(wxTaskBarIconEvent& event);
#ifndef __WXGTK__
  void OnClickHandled(wxTaskBarIconEvent& event);
#endif
  void OnExit(wxCommandEvent& event);
  void OnLocation(wxCommandEvent& event);
  // "Find a location…"; the event's text, when any, is typed in already.
  void OnFindLocation(wxCommandEvent& event);
  void OnFastest(wxCommandEvent& event);
  void OnConnect(wxCommandEvent& event);
  void RunConnect();
  void OnConnectionTest(wxCommandEvent& event);
  void OnPreferences(wxCommandEvent& event);
  void RunPreferences();
  void OnNetworkTest(wxCommandEvent& event);
  void OnAllowTraffic(wxCommandEvent& event);
  void RunNetworkTest(CRQItemizedProgress::Watcher watcher = {});
  void OnSupport(wxCommandEvent& event);
  void OnAbout(wxCommandEvent& event);
  void OnTitleHighlight(wxMenuEvent& event);
  bool BringChildForward();
  bool BringDialogForward();
  // The menu as the state is now; keeps the recent list's setting tidy.
  TrayMenuModel CurrentMenuModel();
#ifdef __WXGTK__
  void OnWatcherChanged(bool present);
  void ShowTrayKind(TrayKind kind);
  void ShowKind(TrayKind kind);
#endif

  KXAppContext& m_app;
  CKXMainGUI& m_frame;
  wxString m_lastStatus;
  wxMenu* m_openMenu = nullptr;
  // The preferences dialog while it runs.
  wxDialog* m_preferences = nullptr;
  // The search window while it runs.
  wxDialog* m_finder = nullptr;
  // The network test's dialog while it runs.
  wxDialog* m_networkTest = nullptr;
  std::unique_ptr<wxNotificationMessage> m_balloon;
  TrayMenuBuilder m_menuBuilder;
#ifdef __WXGTK__
  TrayHostChoice m_hostChoice;
  std::unique_ptr<StatusNotifierWatch> m_watch;
  // Set while the StatusNotifierItem is shown in place of the XEmbed icon.
  std::unique_ptr<StatusNotifierTray> m_indicator;
  TrayMenuModel m_indicatorModel;
#endif
  // Last: it goes first, its window with it.
  std::unique_ptr<TrayStandIn> m_standIn;

  wxDECLARE_EVENT_TABLE();
};
