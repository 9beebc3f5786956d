#include "ui/KXMainGUI.h"

#include <wx/notifmsg.h>
#include <wx/sysopt.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include <memory>

#include "app/KXIds.h"
#include "app/KXLog.h"
#include "app/KXMainApp.h"
#include "app/KXSettings.h"
#include "app/KXShowMessage.h"
#include "app/KXVersion.h"
#include "misc/KXIconFunctions.h"
#include "service/KXLocationList.h"
#include "service/KXLogin.h"
#include "ui/KXLoginDlg.h"
#include "ui/KXTrayIcon.h"
#include "vpn/ConnectionState.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CKXMainGUI, wxFrame)
  EVT_MENU(ID_LOGIN_COMMAND, CKXMainGUI::OnNew)
  EVT_TIMER(ID_GUI_TIMER, CKXMainGUI::OnGUITimer)
  EVT_CLOSE(CKXMainGUI::OnCloseWindow)
wxEND_EVENT_TABLE()
// clang-format on

CKXMainGUI::CKXMainGUI(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(0, 0), 0, "frame"), m_guiTimer(this, ID_GUI_TIMER),
      m_title(title) {
  SetIcon(GetTrayIconFromResource("TALICON", false));
  wxSystemOptions::SetOption("msw.remap", 0);
  EnableTray(true);
  SetIdleState(false);
  ShowMessage(wxString(KX_PRODUCT_NAME) + _(" GUI is up and running\n"), false,
              wxString(KX_PRODUCT_NAME) + _(" message"), wxOK | wxICON_INFORMATION, nullptr);
  m_reloginCounter = 0;
  if (!m_guiTimer.IsRunning())
    m_guiTimer.Start(1000);
}

CKXMainGUI::~CKXMainGUI() {
  if (m_wndTaskbarNotifier) {
    m_wndTaskbarNotifier->RemoveIcon();
    delete m_wndTaskbarNotifier;
    m_wndTaskbarNotifier = nullptr;
  }
  if (m_guiTimer.IsRunning())
    m_guiTimer.Stop();
}

bool CKXMainGUI::Guard(const char* handler) const {
  if (wxGetApp().IsRunning())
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
  m_wndTaskbarNotifier = new CKXTrayIcon();
  m_wndTaskbarNotifier->RefreshStatus(false, false);
  wxASSERT(m_wndTaskbarNotifier->IsOk());
  wxASSERT(m_wndTaskbarNotifier->IsAvailable());
  wxASSERT(m_wndTaskbarNotifier->IsIconInstalled());
}

void CKXMainGUI::UpdateTray(bool showBalloon) {
  if (!Guard("CKXMainGUI::UpdateTray"))
    return;
  if (m_wndTaskbarNotifier)
    m_wndTaskbarNotifier->RefreshStatus(showBalloon, wxGetApp().IsTrayBlinking());
}

void CKXMainGUI::SetIdleState(bool loggedIn) {
  wxGetApp().SetConnectionState(loggedIn ? Disconnected : WaitingForLogin);
  UpdateTray(loggedIn);
}

namespace {

// The sign-in's view of the running program.
class FrameLoginHost : public LoginHost {
public:
  explicit FrameLoginHost(CKXMainGUI* frame) : m_frame(frame) {}
  bool IsRunning() const override { return wxGetApp().IsRunning(); }
  int ShowMessage(const wxString& text, bool show, const wxString& caption, long style) override {
    const bool error = (style & wxICON_ERROR) != 0;
    return ::ShowMessage(text, show, caption, style, error ? m_frame : nullptr);
  }
  void DisableWindows(bool disable) override {
    if (disable)
      m_disabler = std::make_unique<wxWindowDisabler>();
    else
      m_disabler.reset();
  }
  void SetIdleState(bool loggedIn) override { m_frame->SetIdleState(loggedIn); }
  wxString& InMemoryPassword() override { return wxGetApp().InMemoryPassword(); }
  LocationState& Locations() override { return wxGetApp().Locations(); }
  wxString UserFolder() const override { return wxGetApp().GetUserFolder(); }

private:
  CKXMainGUI* m_frame;
  std::unique_ptr<wxWindowDisabler> m_disabler;
};

} // namespace

int CKXMainGUI::DoDefaultLogin(bool background, bool skipCache, bool silent) {
  FrameLoginHost host(this);
  const int result = ::DoDefaultLogin(host, background, skipCache, silent);
  wxGetApp().SyncCurrentLocation();
  return result;
}

void CKXMainGUI::OnNew(wxCommandEvent& WXUNUSED(event)) {
  if (!Guard("CKXMainGUI::OnNew"))
    return;
  if (m_loginDialog) {
    m_loginDialog->Show();
    m_loginDialog->SetFocus();
    m_loginDialog->RequestUserAttention(wxUSER_ATTENTION_INFO);
    return;
  }
  auto* dialog = new CKXLoginDlg(nullptr);
  m_loginDialog = dialog;
  const int result = dialog->ShowModal();
  // The close of the program may have destroyed it meanwhile.
  if (m_loginDialog && wxGetApp().OpenDialogCount() != 0) {
    m_loginDialog->Destroy();
    m_loginDialog = nullptr;
  }
  if (!wxGetApp().IsRunning()) {
    LogMessage("MAINGUI: %s (2) ignored! The application is not running.\n", "CKXMainGUI::OnNew");
    return;
  }
  if (result != wxID_OK) {
    SetIdleState(false);
    return;
  }
  if (DoDefaultLogin(false, true, false) != 0) {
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
  const int state = wxGetApp().GetConnectionState();
  if (state != WaitingForLogin && state != Connecting && state != ShuttingDown) {
    if (++m_reloginCounter > 300) {
      m_reloginCounter = 0;
      LogMessage("MAINGUI: %s: Parsing proxies.\n", "CKXMainGUI::OnGUITimer");
      WriteSetting(kxkey::UserPassword, wxGetApp().InMemoryPassword());
      FlushSettings();
      if (DoDefaultLogin(true, false, true) == 1) {
        LogMessage("Default auto-login failed with error message, disconnecting and raising login dialog.\n");
        wxGetApp().DisconnectVPN(true, true);
        wxQueueEvent(GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
      }
    }
  }
  if (m_monitoring)
    UpdateTray(wxGetApp().PollVPNStatus());
}

void CKXMainGUI::OnCloseWindow(wxCloseEvent& event) {
  LogMessage("MAINGUI: Close button clicked.\n");
  if (!wxGetApp().IsRunning()) {
    LogMessage("MAINGUI: %s ignored! The application is not running.\n", "CKXMainGUI::OnCloseWindow");
    if (event.CanVeto())
      event.Veto();
    else
      LogMessage("MAINGUI: %s tried to veto close event, but event can't be vetoed.\n", "CKXMainGUI::OnCloseWindow");
    return;
  }
  LogMessage("MAINGUI: Shutting down.\n");
  if (ReadSettingLong(kxkey::TalDllLogOptions, 0) > 0) {
    wxString answer =
        wxGetTextFromUser(_("Please write a short description of the issue experienced during this debug session:"),
                          _("Debug information"), wxEmptyString, nullptr, wxDefaultCoord, wxDefaultCoord, true);
    if (answer.empty())
      answer = _("The user declined to provide information about the debug session.");
    LogMessage("MAINGUI: On debug session close, provided \"%s\"\n", static_cast<const char*>(answer.utf8_str()));
  }
  m_guiTimer.Stop();
  Disable();
  wxGetApp().PrepareShutdown();
  Hide();
  wxGetApp().SetConnectionState(WaitingForLogin);
  if (wxGetApp().OpenDialogCount() == 1 && m_loginDialog) {
    m_loginDialog->Disable();
    m_loginDialog->Hide();
    m_loginDialog->Destroy();
    m_loginDialog = nullptr;
  }
  Destroy();
  // The frame is deleted when the loop next idles; a hidden frame alone may
  // never make it idle again.
  wxWakeUpIdle();
}
