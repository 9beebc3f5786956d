#pragma once

#include <wx/dialog.h>

#include "ui/KXAppContext.h"

class ProxyPanel;
class wxCheckBox;
class wxTextCtrl;

// Asks for the account, offers single sign-on instead, and under "Advanced"
// the proxy through which the program reaches its servers. OK stores what
// was entered; the caller then signs in with it.
class CKXLoginDlg : public wxDialog {
public:
  CKXLoginDlg(KXAppContext& app, wxWindow* parent);

  bool Validate() override;
  bool TransferDataFromWindow() override;

private:
  struct LoginFormValues Values() const;
  void OnSingleSignOn(wxCommandEvent& event);

  KXAppContext& m_app;
  OpenDialogScope m_openDialog{m_app};
  wxTextCtrl* m_userName = nullptr;
  wxTextCtrl* m_password = nullptr;
  wxCheckBox* m_remember = nullptr;
  ProxyPanel* m_proxy = nullptr;
  wxDialog* m_ssoDialog = nullptr;

  wxDECLARE_EVENT_TABLE();
};
