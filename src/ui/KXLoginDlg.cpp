/*
 * Builds the sign-in form, fills it from the stored values and passes what the user enters to the
 * functions that check and store it. On OK, wxWidgets calls Validate and then
 * TransferDataFromWindow, and closes the dialog with wxID_OK when both return true. Single sign-on
 * runs a second modal dialog, writes its result into the same two text fields and calls the same
 * two methods itself, so both routes are checked and stored alike. No sign-in happens here.
 */
#include "ui/KXLoginDlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/collpane.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "base/KXIds.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/Accessible.h"
#include "misc/KXIconFunctions.h"
#include "service/LoginForm.h"
#include "ui/KXSSOLoginDlg.h"
#include "ui/KXShowMessage.h"
#include "ui/ProxyPanel.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CKXLoginDlg, wxDialog)
  EVT_BUTTON(ID_LOGIN_SSO, CKXLoginDlg::OnSingleSignOn)
wxEND_EVENT_TABLE()
// clang-format on

CKXLoginDlg::CKXLoginDlg(KXAppContext& app, wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxString(KX_PRODUCT_NAME) + _(" User Login"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_app(app) {
  SetIcon(GetTrayIconFromResource("TALICON", false));
  // Command events of the controls stop at this dialog instead of travelling on to the parent
  // window.
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
  const LoginFormValues values = LoadLoginForm(m_app.Passwords(), m_app.InMemoryPassword());

  // The desktop's rhythm: 12 pixels around the content and between groups,
  // 6 between a label and its field.
  constexpr int kOuter = 12;
  constexpr int kInner = 6;
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, wxID_ANY, _("&Email / Username")), 0, wxBOTTOM, kInner);
  m_userName = new wxTextCtrl(this, wxID_ANY, values.userName, wxDefaultPosition, wxSize(320, -1), 0,
                              wxDefaultValidator, "Email / Username");
  column->Add(m_userName, 0, wxBOTTOM | wxEXPAND, kOuter);
  column->Add(new wxStaticText(this, wxID_ANY, _("&Password")), 0, wxBOTTOM, kInner);
  m_password = new wxTextCtrl(this, wxID_ANY, values.password, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                              wxDefaultValidator, "Password");
  column->Add(m_password, 0, wxBOTTOM | wxEXPAND, kInner);
  m_remember = new wxCheckBox(this, wxID_ANY, _("&Remember password"));
  m_remember->SetValue(values.rememberPassword);
  column->Add(m_remember, 0, wxBOTTOM, kOuter);
  column->Add(new wxStaticLine(this), 0, wxBOTTOM | wxEXPAND, kOuter);

  column->Add(new wxStaticText(this, wxID_ANY, _("Or sign in with Single Sign-On:")), 0,
              wxBOTTOM | wxALIGN_CENTER_HORIZONTAL, kInner);
  auto* sso = new wxButton(this, ID_LOGIN_SSO, _("&SSO"));
  const wxBitmap ssoImage = LoadPngResource("SSO");
  // Without the image the button still works, with its text alone.
  if (ssoImage.IsOk()) {
    sso->SetBitmap(ssoImage, wxRIGHT);
    sso->SetBitmapMargins(7, 2);
  }
  column->Add(sso, 0, wxBOTTOM | wxALIGN_CENTER_HORIZONTAL, kOuter);
  column->Add(new wxStaticLine(this), 0, wxBOTTOM | wxEXPAND, kOuter);

  auto* advanced = new wxCollapsiblePane(this, wxID_ANY, _("Advanced"));
  wxWindow* pane = advanced->GetPane();
  // A child of the pane, not of the dialog, so that it folds away with the pane.
  m_proxy = new ProxyPanel(pane, values.proxy, _("Au&thentication"));
  auto* paneSizer = new wxBoxSizer(wxVERTICAL);
  paneSizer->Add(m_proxy, 1, wxEXPAND);
  pane->SetSizer(paneSizer);
  // The dialog has no resizable border, so it must refit itself whenever the pane opens or closes.
  advanced->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) { Fit(); });
  column->Add(advanced, 0, wxBOTTOM | wxEXPAND, kOuter);
  column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND);
  auto* margins = new wxBoxSizer(wxVERTICAL);
  margins->Add(column, 1, wxALL | wxEXPAND, kOuter);

  SetSizerAndFit(margins);
  LabelControls(this);
  // Where the user types first.
  (values.userName.empty() ? m_userName : m_password)->SetFocus();
  Centre(wxBOTH);
  RequestUserAttention(wxUSER_ATTENTION_INFO);
}

LoginFormValues CKXLoginDlg::Values() const {
  LoginFormValues values;
  values.userName = m_userName->GetValue();
  values.password = m_password->GetValue();
  values.rememberPassword = m_remember->GetValue();
  values.proxy = m_proxy->GetValues();
  return values;
}

// A refusal keeps the dialog open. It is silent when the check gives no message.
bool CKXLoginDlg::Validate() {
  const FormCheck check = CheckLoginForm(Values(), m_app.IsRunning());
  if (!check.accepted && !check.message.empty())
    ShowMessage(check.message, true, check.caption, check.style, check.onParent ? GetParent() : this);
  return check.accepted;
}

bool CKXLoginDlg::TransferDataFromWindow() {
  return StoreLoginForm(m_app.Passwords(), Values(), m_app.IsRunning(), m_app.InMemoryPassword());
}

void CKXLoginDlg::OnSingleSignOn(wxCommandEvent& WXUNUSED(event)) {
  auto* sso = new CKXSSOLoginDlg(m_app, this);
  m_ssoDialog = sso;
  if (sso->ShowModal() != wxID_OK)
    return; // destroyed with this dialog
  // ShowModal ran an event loop in which other handlers could run, so the dialog is used further
  // only if it is still the one recorded above and some dialog still counts as open.
  if (m_ssoDialog != sso || m_app.OpenDialogCount() == 0)
    return;
  // Both results are copied out before Destroy, after which the dialog may be deleted.
  const wxString email = sso->GetAcceptedEmail();
  const wxString session = sso->GetAcceptedSessionId();
  sso->Destroy();
  m_ssoDialog = nullptr;
  if (email.empty() || session.empty())
    return;
  m_userName->SetValue(email);
  // The session takes the password's place, marked by a prefix: session "abc" is entered as
  // "SSO_abc".
  m_password->SetValue("SSO_" + session);
  // The same order as for the OK button. If either step returns false, the dialog stays open with
  // both fields filled in.
  if (Validate() && TransferDataFromWindow())
    EndModal(wxID_OK);
}
