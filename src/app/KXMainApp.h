#pragma once

#include <map>
#include <memory>

#include <wx/app.h>
#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/process.h>
#include <wx/snglinst.h>
#include <wx/timer.h>

#include "service/KXLocationList.h"
#include "vpn/KXConnectionControl.h"
#include "vpn/KXConnectionStatus.h"

class CKXMainGUI;
class CKXTrayIcon;
class IPCServer;

wxDECLARE_EVENT(ReportUploadedEvent, wxCommandEvent);
wxDECLARE_EVENT(RaiseEvent, wxCommandEvent);

// The application object: owns the process-wide state, runs start-up and
// shutdown in their fixed order and chooses the exit status.
class CKXMainApp : public wxApp, private ConnectionEffects {
public:
  CKXMainApp();
  ~CKXMainApp() override;

  bool OnInit() override;
  int OnExit() override;
  void OnAssertFailure(const wxChar* file, int line, const wxChar* func, const wxChar* cond,
                       const wxChar* msg) override;
  void OnUnhandledException() override;

  void PrepareShutdown();
  void AddOpenDialog();
  void RemoveOpenDialog();
  int OpenDialogCount() const { return m_opendialogs; }

  bool IsRunning() const;
  CKXMainGUI* GetMainFrame() const { return m_mainFrame; }
  CKXTrayIcon* GetTrayIcon() const;
  const wxString& GetUserFolder() const { return UserFolder; }
  const wxString& GetExeFolder() const { return ExeFolder; }
  const wxString& GetConfigFilePath() const { return ConfigFilePath; }
  wxString& InMemoryPassword() { return m_password; }

  // Connection state and what the tray shows of it.
  bool SetConnectionState(int state);
  int GetConnectionState() const { return m_connection.State(); }
  ConnectionStatus& Connection() { return m_connection; }
  LocationState& Locations() { return m_locations; }
  // After a new list: the connection follows the re-resolved location.
  void SyncCurrentLocation() { m_connection.currentLocation = m_locations.current; }
  ConnectionControl& Control() { return m_control; }
  bool PollVPNStatus() { return m_control.PollVPNStatus(); }
  void DisconnectVPN(bool resetRetries, bool updateTray) { m_control.DisconnectVPN(resetRetries, updateTray); }
  void ApplyProxySelection(int eventId) { m_control.ApplyProxySelection(eventId); }
  void ConnectToVPN(TalCountry* country) { m_control.ConnectToVPN(country); }
  wxString GetStatusText(bool brief) const { return m_connection.GetStatusText(brief); }
  // The tray image; alternates between the two images while blinking.
  wxIcon GetTrayImage();
  bool IsTrayBlinking() const { return m_connection.Blinking(); }
  const wxIcon& AppIcon(int index) const { return AppIcons[index]; }

  int GetExitStatus() const;
  void SetExitStatus(int status);

  // Closes the main frame as the tray's "Exit" does; for signals and the end
  // of the desktop session.
  void RequestShutdown(const char* reason);

private:
  void OnRaise(wxCommandEvent& event);
  void OnReportUploaded(wxCommandEvent& event);
  void OnLoginTimer(wxTimerEvent& event);
  void OnEndProcess(wxProcessEvent& event);
  void OnEndSession(wxCloseEvent& event);
  static void OnTerminateSignal(int signal);
  void RetryShutdownSoon(const char* reason);

  wxIcon MakeTrayImage(const TrayImageSpec& look) const;

  // What the connection logic asks of the program.
  long StartEngine(const std::vector<wxString>& args) override;
  void KillEngine(long pid) override;
  void DetachEngine(long pid) override;
  void TrayImagesChanged(const ConnectionStatus::Change& change) override;
  void UpdateTray(bool changed) override;
  void SetMonitoring(bool monitoring) override;
  void SetReloginCounter(int ticks) override;
  int DoDefaultLogin(bool background, bool skipCache, bool silent) override;
  void PostLoginCommand() override;
  int AskTrafficAlert(const wxString& title, const wxString& message) override;
  void OpenUrl(const wxString& url) override;
  void SleepSeconds(int seconds) override;
  time_t Now() override;
  void OpenLogFile();
  void ReportStartupFailure(const wxString& reason);

  bool m_inFatalHandler = false;
  std::unique_ptr<wxLocale> m_locale;
  wxString ExeFolder;
  wxString UserFolder;
  wxString m_userFolderProblem;
  int m_opendialogs = 0;
  ConnectionStatus m_connection;
  LocationState m_locations;
  ConnectionControl m_control{m_connection, m_locations, *this};
  // Engine processes not yet ended, by process id; each is deleted after its
  // end has been handled.
  std::map<long, wxProcess*> m_engines;
  wxIcon AppIcons[6];
  wxIcon m_trayImage;
  wxIcon m_secondTrayImage;
  CKXMainGUI* m_mainFrame = nullptr;
  wxString m_password;
  std::unique_ptr<wxSingleInstanceChecker> m_checker;
  wxString ConfigFilePath;
  bool m_windowsUpScriptWritten = false;
  int m_osMajor = 0, m_osMinor = 0, m_osMicro = 0;
  std::unique_ptr<IPCServer> m_ipcServer;
  wxTimer m_loginTimer;
  wxTimer m_shutdownRetry;
  const char* m_shutdownReason = "";
  int m_loginAttempts = 0;

  wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(CKXMainApp);
