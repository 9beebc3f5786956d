#include "ui/KXMainGUI.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/notifmsg.h>
#include <wx/sysopt.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include <memory>

#include "base/KXIds.h"
#include "base/LoopWait.h"
#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/KXIconFunctions.h"
#ifdef __WXMSW__
#include "platform/win/FolderWatch.h"
#endif
#include "service/KXLocationList.h"
#include "service/KXLogin.h"
#include "ui/KXLoginDlg.h"
#include "ui/KXShowMessage.h"
#include "ui/KXTrayIcon.h"
#include "vpn/ConnectionControl.h"
#include "vpn/ConnectionState.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CKXMainGUI, wxFrame)
  EVT_MENU(ID_LOGIN_COMMAND, CKXMainGUI::OnNew)
  EVT_TIMER(ID_GUI_TIMER, CKXMainGUI::OnGUITimer)
  EVT_CLOSE(CKXMainGUI::OnCloseWindow)
wxEND_EVENT_TABLE()
// clang-format on

CKXMainGUI::CKXMainGUI(KXAppContext& app, const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(0, 0), 0, "frame"), m_app(app),
      m_guiTimer(this, ID_GUI_TIMER), m_title(title) {
  m_closeTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { DestroyOnceWaitsReturned(); });
  SetIcon(GetTrayIconFromResource("TALICON", false));
  SetMessageAttentionWindow(this);
  wxSystemOptions::SetOption("msw.remap", 0);
  EnableTray(true);
  SetIdleState(false);
  ShowMessage(wxString(KX_PRODUCT_NAME) + " GUI is up and running\n", false,
              wxString(KX_PRODUCT_NAME) + _(" message"), wxOK | wxICON_INFORMATION, nullptr);
  m_reloginCounter = 0;
  if (!m_guiTimer.IsRunning())
    m_guiTimer.Start(1000);
}

CKXMainGUI::~CKXMainGUI() {
  m_statusWatch.reset();
  SetMessageAttentionWindow(nullptr);
  if (m_wndTaskbarNotifier) {
    m_wndTaskbarNotifier->RemoveIcon();
    delete m_wndTaskbarNotifier;
    m_wndTaskbarNotifier = nullptr;
  }
  if (m_guiTimer.IsRunning())
    m_guiTimer.Stop();
}

bool CKXMainGUI::Guard(const char* handler) const {
  if (m_app.IsRunning())
    return true;
  LogMessage("MAINGUI: %s ignored! The application is not running.\n", handler);
  return false;
}

void CKXMainGUI::EnableTray(bool enable) {
  if (!enable) {
    delete m_wndTaskbarNotifier;
    m_wndTaskbarNotifier = nullptr;
    return;
  }
  if (m_wndTaskbarNotifier)
    return;
  m_wndTaskbarNotifier = new CKXTrayIcon(m_app, *this);
  m_wndTaskbarNotifier->RefreshStatus(false, false);
  // Whether the desktop shows it is the tray's to find out: where nobody
  // does, the client shows its own window.
  wxASSERT(m_wndTaskbarNotifier->IsOk());
}

void CKXMainGUI::UpdateTray(bool showBalloon) {
  if (!Guard("CKXMainGUI::UpdateTray"))
    return;
  if (m_wndTaskbarNotifier)
    m_wndTaskbarNotifier->RefreshStatus(showBalloon, m_app.Connection().Status().Blinking());
}

void CKXMainGUI::SetIdleState(bool loggedIn) {
  m_app.Connection().SetConnectionState(loggedIn ? Disconnected : WaitingForLogin);
  UpdateTray(loggedIn);
}

namespace {

// The sign-in's view of the running program.
class FrameLoginHost : public LoginHost {
public:
  FrameLoginHost(KXAppContext& app, CKXMainGUI* frame, bool byUser) : m_app(app), m_frame(frame), m_byUser(byUser) {}
  bool IsRunning() const override { return m_app.IsRunning(); }
  int ShowMessage(const wxString& text, bool show, const wxString& caption, long style) override {
    const bool error = (style & wxICON_ERROR) != 0;
    return ::ShowMessage(text, show, caption, style, error ? m_frame : nullptr);
  }
  void DisableWindows(bool disable) override {
    // The hidden frame stays enabled: the tray's "Exit" follows it, and the
    // user may quit while a sign-in waits for the server.
    if (disable) {
      // Nor does the client's own window where no tray shows the icon.
      CKXTrayIcon* tray = m_frame->GetTrayIcon();
      m_disabler = std::make_unique<wxWindowDisabler>(m_frame, tray ? tray->StandInWindow() : nullptr);
      m_frame->BeginSignIn(m_byUser);
    } else if (m_disabler) {
      m_disabler.reset();
      m_frame->EndSignIn(m_byUser);
    }
  }
  void SetIdleState(bool loggedIn) override { m_frame->SetIdleState(loggedIn); }
  wxString& InMemoryPassword() override { return m_app.InMemoryPassword(); }
  LocationState& Locations() override { return m_app.Locations(); }
  wxString UserFolder() const override { return m_app.UserFolder(); }
  wxConfigBase& Settings() override { return m_app.Settings(); }
  PasswordStore& Passwords() override { return m_app.Passwords(); }

private:
  KXAppContext& m_app;
  CKXMainGUI* m_frame;
  bool m_byUser;
  std::unique_ptr<wxWindowDisabler> m_disabler;
};

} // namespace

LoginResult CKXMainGUI::DoDefaultLogin(bool background, bool skipCache, bool silent) {
  FrameLoginHost host(m_app, this, !background);
  const LoginResult result = ::DoDefaultLogin(host, background, skipCache, silent);
  // The servers of the list just installed stay reachable while the VPN is
  // always required and down.
  if (result == LoginOk && m_app.IsRunning())
    m_app.Connection().ReportAlwaysOnServers();
  return result;
}

void CKXMainGUI::BeginSignIn(bool byUser) {
  ++m_signIns;
  if (byUser && ++m_userSignIns == 1 && m_wndTaskbarNotifier)
    m_wndTaskbarNotifier->RefreshStatus(false, false);
}

void CKXMainGUI::EndSignIn(bool byUser) {
  --m_signIns;
  if (byUser && --m_userSignIns == 0 && m_wndTaskbarNotifier && m_app.IsRunning())
    m_wndTaskbarNotifier->RefreshStatus(false, m_app.Connection().Status().Blinking());
  if (m_signIns == 0 && m_loginCommandPending) {
    m_loginCommandPending = false;
    wxQueueEvent(GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
  }
}

void CKXMainGUI::OnNew(wxCommandEvent& WXUNUSED(event)) {
  if (!Guard("CKXMainGUI::OnNew"))
    return;
  // The sign-in in flight may succeed; the dialog would ask for nothing.
  if (m_signIns > 0) {
    m_loginCommandPending = true;
    return;
  }
  if (m_loginDialog) {
    m_loginDialog->Show();
    m_loginDialog->SetFocus();
    m_loginDialog->RequestUserAttention(wxUSER_ATTENTION_INFO);
    return;
  }
  auto* dialog = new CKXLoginDlg(m_app, nullptr);
  // Making the dialog may run the event loop (the toolkit realizes its
  // windows), and a signal handled there begins the close: a dialog shown now
  // would outlive the frame and keep the program running.
  if (!m_app.IsRunning()) {
    LogMessage("MAINGUI: %s (1) ignored! The application is not running.\n", "CKXMainGUI::OnNew");
    dialog->Destroy();
    return;
  }
  m_loginDialog = dialog;
  const int result = dialog->ShowModal();
  // The close of the program may have destroyed it meanwhile.
  if (m_loginDialog && m_app.OpenDialogCount() != 0) {
    m_loginDialog->Destroy();
    m_loginDialog = nullptr;
  }
  if (!m_app.IsRunning()) {
    LogMessage("MAINGUI: %s (2) ignored! The application is not running.\n", "CKXMainGUI::OnNew");
    return;
  }
  if (result != wxID_OK) {
    SetIdleState(false);
    return;
  }
  if (DoDefaultLogin(false, true, false) != LoginOk) {
    wxQueueEvent(GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
    return;
  }
  wxNotificationMessage notice(wxString(KX_PRODUCT_NAME) + _(" has started"),
                               _("Access the tray icon to choose applications and locations to use."), this,
                               wxICON_INFORMATION);
  notice.Show(wxNotificationMessage::Timeout_Auto);
}

void CKXMainGUI::OnGUITimer(wxTimerEvent& WXUNUSED(event)) {
  if (!Guard("CKXMainGUI::OnGUITimer"))
    return;
  // Lists replaced by a refresh go once no menu or dialog can point into them.
  if (m_app.OpenDialogCount() == 0 && m_wndTaskbarNotifier && !m_wndTaskbarNotifier->IsMenuOpen())
    m_app.Locations().tree.FreeRetired();
  const ConnectionState state = m_app.Connection().Status().State();
  // Not while a sign-in is in flight: this tick may run inside its wait.
  if (state != WaitingForLogin && state != Connecting && state != ShuttingDown && m_signIns == 0) {
    if (++m_reloginCounter > 300) {
      m_reloginCounter = 0;
      LogMessage("MAINGUI: %s: Parsing proxies.\n", "CKXMainGUI::OnGUITimer");
      StorePasswordIfKept(m_app.Passwords(), m_app.InMemoryPassword());
      if (DoDefaultLogin(true, false, true) == LoginRefused) {
        LogMessage("Default auto-login failed with error message, disconnecting and raising login dialog.\n");
        m_app.Connection().DisconnectVPN(true, true);
        wxQueueEvent(GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
      }
    }
  }
  if (m_monitoring)
    UpdateTray(m_app.Connection().PollVPNStatus());
  if (m_wndTaskbarNotifier)
    m_wndTaskbarNotifier->SyncIndicatorMenu();
}

void CKXMainGUI::SetMonitoring(bool monitoring) {
  m_monitoring = monitoring;
  if (!monitoring) {
    StopStatusWatch();
    return;
  }
  // The engine writes its status file at once when its state changes (a
  // rename into place): the tray follows within a moment instead of at the
  // next tick.
  const wxFileName status(m_app.Connection().StatusFilePath());
  const wxString folder = status.GetPath(wxPATH_GET_SEPARATOR);
  if (folder.empty() || folder == m_watchedFolder)
    return;
  // Without the watch the tick still reads the file.
  if (WatchStatusFolder(folder))
    m_watchedFolder = folder;
}

#ifdef __WXMSW__
bool CKXMainGUI::WatchStatusFolder(const wxString& folder) {
  // The last watch ends before the next one starts. Changes come on the
  // watch's own thread and are handed to this one; the watch stops (its
  // thread joined) before the frame goes.
  m_statusWatch.reset();
  auto onChange = [this](const std::string& name) {
    const wxString changed = wxString::FromUTF8(name);
    CallAfter([this, changed] { OnStatusFolderChange(changed); });
  };
  m_statusWatch = std::make_unique<platform::win::FolderWatch>(folder.ToStdString(wxConvUTF8), onChange);
  if (m_statusWatch->IsWatching())
    return true;
  m_statusWatch.reset();
  return false;
}

void CKXMainGUI::StopStatusWatch() {
  m_statusWatch.reset();
  m_watchedFolder.clear();
}

void CKXMainGUI::OnStatusFolderChange(const wxString& name) {
  if (!m_monitoring || !m_app.IsRunning())
    return;
  // An empty name: changes were lost, the status file may be among them.
  const wxString ours = wxFileName(m_app.Connection().StatusFilePath()).GetFullName();
  if (name.empty() || name.CmpNoCase(ours) == 0)
    UpdateTray(m_app.Connection().PollVPNStatus());
}
#else
bool CKXMainGUI::WatchStatusFolder(const wxString& folder) {
  if (!m_statusWatch) {
    m_statusWatch = std::make_unique<wxFileSystemWatcher>();
    m_statusWatch->SetOwner(this);
    Bind(wxEVT_FSWATCHER, &CKXMainGUI::OnStatusFileChanged, this);
  }
  m_statusWatch->RemoveAll();
  wxLogNull quiet;
  return m_statusWatch->Add(wxFileName::DirName(folder), wxFSW_EVENT_CREATE | wxFSW_EVENT_RENAME | wxFSW_EVENT_MODIFY);
}

void CKXMainGUI::StopStatusWatch() {
  if (m_statusWatch)
    m_statusWatch->RemoveAll();
  m_watchedFolder.clear();
}

void CKXMainGUI::OnStatusFileChanged(wxFileSystemWatcherEvent& event) {
  if (!m_monitoring || !m_app.IsRunning())
    return;
  const wxString name = wxFileName(m_app.Connection().StatusFilePath()).GetFullName();
  const bool ours = event.GetPath().GetFullName() == name ||
                    (event.GetChangeType() == wxFSW_EVENT_RENAME && event.GetNewPath().GetFullName() == name);
  if (ours)
    UpdateTray(m_app.Connection().PollVPNStatus());
}
#endif

void CKXMainGUI::OnCloseWindow(wxCloseEvent& event) {
  LogMessage("MAINGUI: Close button clicked.\n");
  if (!m_app.IsRunning()) {
    LogMessage("MAINGUI: %s ignored! The application is not running.\n", "CKXMainGUI::OnCloseWindow");
    if (event.CanVeto())
      event.Veto();
    else
      LogMessage("MAINGUI: %s tried to veto close event, but event can't be vetoed.\n", "CKXMainGUI::OnCloseWindow");
    return;
  }
  LogMessage("MAINGUI: Shutting down.\n");
  if (ReadSettingLong(m_app.Settings(), kx::key::TalDllLogOptions, 0) > 0) {
    wxString answer =
        wxGetTextFromUser(_("Please write a short description of the issue experienced during this debug session:"),
                          _("Debug information"), wxEmptyString, nullptr, wxDefaultCoord, wxDefaultCoord, true);
    if (answer.empty())
      answer = _("The user declined to provide information about the debug session.");
    LogMessage("MAINGUI: On debug session close, provided \"%s\"\n", static_cast<const char*>(answer.utf8_str()));
  }
  m_guiTimer.Stop();
  Disable();
  m_app.PrepareShutdown();
  Hide();
  m_app.Connection().SetConnectionState(WaitingForLogin);
  if (m_app.OpenDialogCount() == 1 && m_loginDialog) {
    m_loginDialog->Disable();
    m_loginDialog->Hide();
    m_loginDialog->Destroy();
    m_loginDialog = nullptr;
  }
  // A sign-in waiting for its transfer runs the event loop inside one of
  // this frame's handlers: the frame must outlive it. Its transfer ended
  // with the running flag, so it returns at once.
  if (LoopWaitsInFlight() > 0) {
    m_closeTimer.Start(10);
    return;
  }
  Destroy();
  // The frame is deleted when the loop next idles; a hidden frame alone may
  // never make it idle again.
  wxWakeUpIdle();
}

void CKXMainGUI::DestroyOnceWaitsReturned() {
  if (LoopWaitsInFlight() > 0)
    return;
  m_closeTimer.Stop();
  Destroy();
  wxWakeUpIdle();
}
