#pragma once

#include <memory>

#include <wx/frame.h>
#ifndef __WXMSW__
#include <wx/fswatcher.h>
#endif
#include <wx/timer.h>

#include "service/KXLogin.h"
#include "ui/KXAppContext.h"

class CKXTrayIcon;
class wxDialog;
#ifdef __WXMSW__
namespace platform::win {
class FolderWatch;
}
#endif

// The hidden frame: owns the tray icon and the one-second timer, opens the
// login dialog on command 5002 and runs the close of the application.
class CKXMainGUI : public wxFrame {
public:
  CKXMainGUI(KXAppContext& app, const wxString& title);
  ~CKXMainGUI() override;

  CKXTrayIcon* GetTrayIcon() const { return m_wndTaskbarNotifier; }
  void EnableTray(bool enable);
  void UpdateTray(bool showBalloon);
  void SetIdleState(bool loggedIn);
  // Signs in with the stored credentials. The event loop keeps running
  // while its transfers are in flight (see base/LoopWait.h).
  LoginResult DoDefaultLogin(bool background, bool skipCache, bool silent);
  // A sign-in of the user's (not a background refresh) is in flight: the
  // tray says so.
  bool IsSigningIn() const { return m_userSignIns > 0; }
  // What the sign-in tells the frame, around the windows' being disabled.
  void BeginSignIn(bool byUser);
  void EndSignIn(bool byUser);

  // While set, the engine's status is read every second and at once when
  // its status file changes.
  void SetMonitoring(bool monitoring);
  bool IsMonitoring() const { return m_monitoring; }
  void SetReloginCounter(int ticks) { m_reloginCounter = ticks; }
  int GetReloginCounter() const { return m_reloginCounter; }
  bool IsGuiTimerRunning() const { return m_guiTimer.IsRunning(); }
  // The login dialog while OnNew runs it; null otherwise.
  wxDialog* GetLoginDialog() const { return m_loginDialog; }

private:
  void OnNew(wxCommandEvent& event);
  void OnGUITimer(wxTimerEvent& event);
  // Watches the folder of the engine's status file; false when it can't.
  bool WatchStatusFolder(const wxString& folder);
  void StopStatusWatch();
#ifdef __WXMSW__
  void OnStatusFolderChange(const wxString& name);
#else
  void OnStatusFileChanged(wxFileSystemWatcherEvent& event);
#endif
  void OnCloseWindow(wxCloseEvent& event);
  void DestroyOnceWaitsReturned();
  bool Guard(const char* handler) const;

  KXAppContext& m_app;
  CKXTrayIcon* m_wndTaskbarNotifier = nullptr;
  wxTimer m_guiTimer;
  wxDialog* m_loginDialog = nullptr;
  wxString m_title;
  int m_reloginCounter = 0;
  bool m_monitoring = false;
  int m_signIns = 0;
  int m_userSignIns = 0;
  // Command 5002 came while a sign-in was in flight: posted again after it.
  bool m_loginCommandPending = false;
  // Runs the close's last step once no wait of the main thread is in flight.
  wxTimer m_closeTimer;
  // The folder of the engine's status file, watched while monitoring.
#ifdef __WXMSW__
  // Not the framework's watcher, which broke the heap when watched anew
  // (see platform/win/FolderWatch.h).
  std::unique_ptr<platform::win::FolderWatch> m_statusWatch;
#else
  std::unique_ptr<wxFileSystemWatcher> m_statusWatch;
#endif
  wxString m_watchedFolder;

  wxDECLARE_EVENT_TABLE();
};
