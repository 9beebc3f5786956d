#pragma once

#include <functional>

#include <wx/dialog.h>

#include "service/KXLogin.h"
#include "service/PreferencesForm.h"
#include "ui/KXAppContext.h"

class ProxyPanel;
class wxCheckBox;
class wxChoice;
class wxScrollEvent;
class wxSlider;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;

// The stored settings after the first sign-in, on four pages: General,
// Network, Login and Traffic. OK checks changed credentials with a trial
// sign-in and a manual proxy's port, then saves everything; "Log Out" ends
// it with kPreferencesLoggedOut.
class KXPreferencesDlg : public wxDialog {
public:
  // signIn: the frame's sign-in with the stored credentials, for the trial.
  KXPreferencesDlg(KXAppContext& app, wxWindow* parent, std::function<LoginResult()> signIn);

  bool Validate() override;
  bool TransferDataFromWindow() override { return true; }

private:
  PreferencesValues Values() const;
  void OnRestoreWarning(wxCommandEvent& event);
  void OnLogOut(wxCommandEvent& event);
  void OnSlider(wxScrollEvent& event);

  KXAppContext& m_app;
  OpenDialogScope m_openDialog{m_app};
  std::function<LoginResult()> m_signIn;
  wxSpinCtrl* m_recent = nullptr;
  wxCheckBox* m_restore = nullptr;
  wxCheckBox* m_startAtLogon = nullptr;
  ProxyPanel* m_proxy = nullptr;
  wxCheckBox* m_blockWithoutVpn = nullptr;
  wxCheckBox* m_forwardedTrafficFree = nullptr;
  wxCheckBox* m_alwaysOn = nullptr;
  bool m_alwaysOnWas = false;
  wxTextCtrl* m_userName = nullptr;
  wxTextCtrl* m_password = nullptr;
  wxSlider* m_traffic = nullptr;
  wxStaticText* m_trafficLabel = nullptr;
  wxChoice* m_action = nullptr;

  wxDECLARE_EVENT_TABLE();
};
