#pragma once

#include <wx/dialog.h>

class KXProxyPanel;
class wxCheckBox;
class wxTextCtrl;

// Asks for the account, offers single sign-on instead, and under "Advanced"
// the proxy through which the program reaches its servers. OK stores what
// was entered; the caller then signs in with it.
class CKXLoginDlg : public wxDialog {
public:
  explicit CKXLoginDlg(wxWindow* parent);
  ~CKXLoginDlg() override;

  bool Validate() override;
  bool TransferDataFromWindow() override;

private:
  struct LoginFormValues Values() const;
  void OnSingleSignOn(wxCommandEvent& event);

  wxTextCtrl* m_userName = nullptr;
  wxTextCtrl* m_password = nullptr;
  wxCheckBox* m_remember = nullptr;
  KXProxyPanel* m_proxy = nullptr;
  wxDialog* m_ssoDialog = nullptr;

  wxDECLARE_EVENT_TABLE();
};
