#include "ui/KXSSOLoginDlg.h"

#include <memory>

#include <wx/button.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "base/KXIds.h"
#include "base/KXSettings.h"
#include "base/Translate.h"
#include "misc/Accessible.h"
#include "misc/KXIconFunctions.h"
#include "platform/HelperProgram.h"
#include "service/KXProxySettings.h"
#include "service/SsoLogin.h"
#include "ui/OpenWeb.h"

namespace {

// The sign-on's effects on screen: progress windows owned by the dialog,
// boxes over it, the real transfers and browser.
class DialogSsoHost : public SsoLoginHost {
public:
  DialogSsoHost(wxWindow* dialog, const wxConfigBase& settings) : m_dialog(dialog), m_settings(settings) {}

  FetchResult Fetch(const wxString& url) override {
    // The event loop turns while the request is in flight: the progress
    // window's Cancel ends the request too, not only the next step.
    platform::HelperCancel cancel;
    const platform::HelperCancelScope cancellable(cancel);
    wxTimer watch;
    // Every 100 ms a tick moves the bar and asks for Cancel, as Pulse returns false once it was
    // pressed. The lambda refers to the local cancel object; the timer is declared after it and so
    // destroyed first, and no tick can find it gone.
    watch.Bind(wxEVT_TIMER, [this, &cancel](wxTimerEvent&) {
      if (m_progress && !m_progress->Pulse())
        cancel.Cancel();
    });
    watch.Start(100);
    return FetchUrl(url, CurrentProxySettings(m_settings), SsoReplyLimits());
  }

  void OpenProgress(const wxString& message) override {
    // Must be asked before the progress window is created, since that window takes the focus.
    m_focus = wxWindow::FindFocus();
    m_progress = std::make_unique<wxProgressDialog>(_("SSO Login"), message, 100, m_dialog,
                                                    wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_SMOOTH);
  }

  // With no progress window open this returns false, the same answer as after Cancel.
  bool Pulse() override { return m_progress && m_progress->Pulse(); }

  void CloseProgress() override {
    m_progress.reset();
    // Disabling the dialog while the progress window was up took the
    // keyboard focus from its field; the user goes on typing there.
    if (m_focus && wxGetTopLevelParent(m_focus) == m_dialog)
      m_focus->SetFocus();
    m_focus = nullptr;
  }

  void ProcessPendingEvents() override {
    // Only the progress window (and its Cancel) takes input meanwhile.
    wxSafeYield(m_progress.get(), true);
  }

  void ShowError(const wxString& message) override {
    wxMessageBox(message, _("SSO Error"), wxOK | wxICON_ERROR, m_dialog);
  }

  bool OpenBrowser(const wxString& url) override { return OpenWebAddress(url); }

  void SleepOneSecond() override {
    // In steps, so the windows keep repainting while the browser works.
    for (int step = 0; step < 10; ++step) {
      // Ten steps of 100 ms make the second; time spent handling events comes on top.
      wxMilliSleep(100);
      ProcessPendingEvents();
    }
  }

private:
  wxWindow* m_dialog;
  const wxConfigBase& m_settings;
  std::unique_ptr<wxProgressDialog> m_progress;
  wxWindow* m_focus = nullptr;
};

// The badge fitted into the button's 28 by 17 image, centred.
wxBitmap SsoButtonImage() {
  // If the picture cannot be loaded, the invalid bitmap is returned, and the constructor then
  // leaves the button without an image.
  const wxBitmap resource = LoadPngResource("SSO");
  if (!resource.IsOk())
    return resource;
  wxImage image = resource.ConvertToImage();
  if (!image.HasAlpha())
    image.InitAlpha();
  const int side = 17;
  image.Rescale(side, side, wxIMAGE_QUALITY_HIGH);
  // (28 - 17) / 2 is 5 in whole numbers: 5 columns free on the left, 6 on the right.
  image.Resize(wxSize(28, side), wxPoint((28 - side) / 2, 0));
  return wxBitmap(image);
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(CKXSSOLoginDlg, wxDialog)
  EVT_BUTTON(ID_SSO_BUTTON, CKXSSOLoginDlg::OnSsoLogin)
  EVT_TEXT_ENTER(ID_SSO_EMAIL, CKXSSOLoginDlg::OnSsoLogin)
wxEND_EVENT_TABLE()
// clang-format on

CKXSSOLoginDlg::CKXSSOLoginDlg(KXAppContext& app, wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "SorvaneVPN SSO Login", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      m_app(app) {
  SetIcon(GetTrayIconFromResource("TALICON", false));
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);

  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, wxID_ANY,
                               _("Enter your Email to perform Single Sign-On.\n\nIf SSO is available for this user, "
                                 "your browser will open to complete the login process.")),
              0, wxALL | wxEXPAND, 10);

  auto* grid = new wxFlexGridSizer(3);
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, _("&Email:")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  const wxString userName = GetUserName(m_app.Settings());
  m_email = new wxTextCtrl(this, ID_SSO_EMAIL, userName.Contains("@") ? userName : wxString(), wxDefaultPosition,
                           wxDefaultSize, wxTE_PROCESS_ENTER);
  m_email->SetHint(_("Email"));
  grid->Add(m_email, 0, wxALL | wxEXPAND, 5);
  auto* ssoButton = new wxButton(this, ID_SSO_BUTTON, wxEmptyString);
  const wxBitmap ssoImage = SsoButtonImage();
  if (ssoImage.IsOk()) {
    ssoButton->SetBitmap(ssoImage, wxRIGHT);
    ssoButton->SetBitmapMargins(7, 2);
  }
  // A picture only: screen readers say this.
  SetAccessibleName(ssoButton, _("Sign in with single sign-on"));
  ssoButton->SetToolTip(_("Sign in with single sign-on"));
  grid->Add(ssoButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  column->Add(grid, 0, wxALL | wxEXPAND, 5);

  column->Add(new wxStaticLine(this), 0, wxALL | wxEXPAND, 4);
  column->Add(CreateStdDialogButtonSizer(wxCANCEL), 0, wxALL | wxALIGN_RIGHT, 5);
  SetSizerAndFit(column);
  LabelControls(this);
  CentreOnScreen(wxBOTH);
}

bool CKXSSOLoginDlg::Validate() {
  return m_app.IsRunning();
}

bool CKXSSOLoginDlg::TransferDataFromWindow() {
  if (!m_app.IsRunning())
    return false;
  if (!m_acceptedSessionId.empty())
    m_acceptedEmail = m_email->GetValue();
  return true;
}

void CKXSSOLoginDlg::OnSsoLogin(wxCommandEvent& WXUNUSED(event)) {
  DialogSsoHost host(this, m_app.Settings());
  const wxString sessionId = RunSsoLogin(host, m_email->GetValue());
  if (sessionId.empty())
    return;
  m_acceptedSessionId = sessionId;
  // EndModal does not run these two checks itself, so they are called here. If the application is
  // stopping, Validate fails first and the accepted address stays unset.
  EndModal(Validate() && TransferDataFromWindow() ? wxID_OK : wxID_ABORT);
}
