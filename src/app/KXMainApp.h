#pragma once

#include <map>
#include <memory>

#include <wx/app.h>
#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/snglinst.h>
#include <wx/timer.h>

#include "app/ControlChannel.h"
#include "app/KXReportUpload.h"
#include "app/RoundTripProber.h"
#include "base/PasswordStore.h"
#include "platform/Keyring.h"
#include "service/KXLocationList.h"
#include "ui/KXAppContext.h"
#include "ui/ModalTracker.h"
#include "vpn/ConnectionControl.h"
#include "vpn/ConnectionPorts.h"
#include "vpn/ConnectionStatus.h"
#include "vpn/EngineProcess.h"
#include "vpn/LocationDirectory.h"

class CKXMainGUI;
class CKXTrayIcon;
class IPCServer;

wxDECLARE_EVENT(RaiseEvent, wxCommandEvent);

// The application object: owns the process-wide state, runs start-up and
// shutdown in their fixed order and chooses the exit status. It is the
// context the windows are handed, and carries out what the connection logic
// asks of the program.
class CKXMainApp : public wxApp,
                   public KXAppContext,
                   private ConnectionView,
                   private LoginTrigger,
                   private Clock,
                   private ControlHost {
public:
  CKXMainApp();
  ~CKXMainApp() override;

#ifdef __WXGTK__
  // Opens the display with GDK's GL probe off (see the .cpp).
  bool Initialize(int& argc, wxChar** argv) override;
#endif
  bool OnInit() override;
  // The toolkit's text direction for the user's language (GTK reads it from
  // its own translations). The framework's default asks its table of every
  // language for it: about half a MiB built at the first window, and kept.
  wxLayoutDirection GetLayoutDirection() const override;
  int OnExit() override;
  void OnAssertFailure(const wxChar* file, int line, const wxChar* func, const wxChar* cond,
                       const wxChar* msg) override;
  void OnUnhandledException() override;
#ifdef __WXMSW__
  // A close from outside (taskkill posts WM_CLOSE to every top-level window
  // of the program, the framework's hidden ones included) becomes the tray's
  // "Exit".
  int FilterEvent(wxEvent& event) override;
#endif

  // What the windows are handed.
  bool IsRunning() const override;
  void PrepareShutdown() override;
  void AddOpenDialog() override;
  void RemoveOpenDialog() override;
  int OpenDialogCount() const override { return m_opendialogs; }
  ConnectionControl& Connection() override { return *m_control; }
  wxIcon GetTrayImage() override;
  LocationState& Locations() override { return m_locations; }
  LocationDirectory& Directory() override { return m_directory; }
  wxConfigBase& Settings() override { return *m_settings; }
  PasswordStore& Passwords() override { return *m_passwords; }
  wxString& InMemoryPassword() override { return m_password; }
  wxString UserFolder() const override { return m_userFolder; }

  // Closes the main frame as the tray's "Exit" does; for signals and the end
  // of the desktop session.
  void RequestShutdown(const char* reason);

private:
  void OnRaise(wxCommandEvent& event);
  void OnReportUploaded(wxThreadEvent& event);
  void OnLoginTimer(wxTimerEvent& event);
  void OnEndSession(wxCloseEvent& event);
#ifdef __WXMSW__
  void OnQueryEndSession(wxCloseEvent& event);
  void StopBeforeTheSessionEnds();
#endif
  static void OnTerminateSignal(int signal);
  static void OnCrash(const char* result);
  void CrashShutdown();
  void RetryShutdownSoon(const char* reason);
  // The engines told to stop (the exit event) and given 5 s to end, their
  // credentials files removed.
  void StopEngines();
  // After the exit event: until no engine runs, at most seconds.
  void WaitForEnginesToEnd(int seconds);
  CKXTrayIcon* GetTrayIcon() const;
  int GetExitStatus() const;
  void SetExitStatus(int status);

  wxIcon MakeTrayImage(const TrayImageSpec& look) const;

  // ConnectionView
  void TrayImagesChanged(const ConnectionStatus::Change& change) override;
  void UpdateTray(bool changed) override;
  void SetMonitoring(bool monitoring) override;
  void SetReloginCounter(int ticks) override;
  int AskTrafficAlert(const wxString& title, const wxString& message) override;
  void OpenUrl(const wxString& url) override;
  void Notify(const wxString& title, const wxString& text) override;
  // LoginTrigger
  LoginResult DoDefaultLogin(bool background, bool skipCache, bool silent) override;
  void PostLoginCommand() override;
  // Clock
  time_t Now() override;
  void StartPauseTicks() override;
  void StopPauseTicks() override;
  // ControlHost
  KXAppContext& Context() override { return *this; }
  wxEvtHandler* TrayMenuHandler() override;
  bool SigningIn() const override;
  void Raise() override;
  void Quit() override;
  bool StartNetworkTest(CRQItemizedProgress::Watcher watcher) override;

  void SetUpTranslations();
  void OpenLogFile();
  void ReportStartupFailure(const wxString& reason);

  bool m_inFatalHandler = false;
  // For the log line once the log is open: the language and whether the
  // client's catalog for it was found.
  wxString m_language;
  bool m_catalogLoaded = false;
  wxString m_exeFolder;
  wxString m_userFolder;
  wxString m_userFolderProblem;
  int m_opendialogs = 0;
  // Opened by OnInit before anything reads it; flushed and closed by OnExit.
  std::unique_ptr<wxConfigBase> m_settings;
  std::unique_ptr<platform::Keyring> m_keyring;
  // On m_settings and m_keyring.
  std::unique_ptr<PasswordStore> m_passwords;
  ConnectionStatus m_connection;
  LocationState m_locations;
  LocationDirectory m_directory;
  // Measures the locations' round trips; made once the settings are open.
  std::unique_ptr<RoundTripProber> m_prober;
  EngineProcesses m_engines;
  // Made once the settings are open.
  std::unique_ptr<ConnectionControl> m_control;
  wxIcon AppIcons[6];
  wxIcon m_trayImage;
  wxIcon m_secondTrayImage;
  CKXMainGUI* m_mainFrame = nullptr;
  wxString m_password;
  std::unique_ptr<wxSingleInstanceChecker> m_checker;
  bool m_windowsUpScriptWritten = false;
  int m_osMajor = 0, m_osMinor = 0, m_osMicro = 0;
  std::unique_ptr<IPCServer> m_ipcServer;
  ModalTracker m_modals;
  wxTimer m_loginTimer;
  wxTimer m_shutdownRetry;
  // The connection's pause before its next step, a tick a second.
  wxTimer m_pauseTicks;
  const char* m_shutdownReason = "";
  int m_loginAttempts = 0;
  DebugReports m_reports;

  wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(CKXMainApp);
