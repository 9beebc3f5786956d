#pragma once

#include <wx/panel.h>

#include "service/LoginForm.h"

class wxCheckBox;
class wxRadioBox;
class wxStaticText;
class wxTextCtrl;

// The proxy settings of the login dialog's "Advanced" section (and of the
// preferences' network page): the controls, their enabling rules and the
// detected system proxy.
class ProxyPanel : public wxPanel {
public:
  // authenticationLabel: the text of the authentication check box.
  ProxyPanel(wxWindow* parent, const ProxyFormValues& values, const wxString& authenticationLabel);

  ProxyFormValues GetValues() const;

private:
  void ApplyEnabling();
  void ShowDetectedProxy();
  // "Use proxy" or "Automatically detect" changed: the detected proxy too.
  void OnProxyChoice(wxCommandEvent& event);
  // "Authentication" or the proxy type changed.
  void OnFieldChoice(wxCommandEvent& event);

  wxCheckBox* m_useProxy = nullptr;
  wxCheckBox* m_autoDetect = nullptr;
  wxStaticText* m_detected = nullptr;
  wxRadioBox* m_type = nullptr;
  wxTextCtrl* m_host = nullptr;
  wxTextCtrl* m_port = nullptr;
  wxCheckBox* m_authentication = nullptr;
  wxTextCtrl* m_user = nullptr;
  wxTextCtrl* m_password = nullptr;

  wxDECLARE_EVENT_TABLE();
};
