#pragma once

#include <wx/dialog.h>

#include "ui/KXAppContext.h"

class wxTextCtrl;

// Single sign-on in the browser for the e-mail address the user enters.
// Ends with wxID_OK once the browser sign-in succeeded (the accepted address
// and session id are then set), wxID_ABORT when it succeeded but the program
// is shutting down, wxID_CANCEL from Cancel or the close box. Errors are
// shown and keep the dialog open.
class CKXSSOLoginDlg : public wxDialog {
public:
  CKXSSOLoginDlg(KXAppContext& app, wxWindow* parent);

  const wxString& GetAcceptedEmail() const { return m_acceptedEmail; }
  const wxString& GetAcceptedSessionId() const { return m_acceptedSessionId; }

  bool Validate() override;
  bool TransferDataFromWindow() override;

private:
  void OnSsoLogin(wxCommandEvent& event);

  KXAppContext& m_app;
  OpenDialogScope m_openDialog{m_app};
  wxString m_acceptedEmail;
  wxString m_acceptedSessionId;
  wxTextCtrl* m_email = nullptr;

  wxDECLARE_EVENT_TABLE();
};
