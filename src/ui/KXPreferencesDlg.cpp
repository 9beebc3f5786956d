/*
 * Shows the preferences on four tabs and, on OK, checks, saves and applies them. The constructor
 * loads the values into the controls, Values() reads them back, and Validate does all the work of
 * OK, saving included, since wxWidgets closes the dialog only when it returns true. Logging out
 * leaves by another way, with its own return code and without Validate. Some steps of Validate run
 * the event loop, in which the program may begin to close, so the running flag is asked again
 * after them.
 */
#include "ui/KXPreferencesDlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "base/AppState.h"
#include "base/KXIds.h"
#include "base/KXLog.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/Accessible.h"
#include "misc/KXIconFunctions.h"
#include "misc/KXStartAtLogon.h"
#include "ui/KXShowMessage.h"
#include "ui/ProxyPanel.h"
#include "vpn/ConnectionControl.h"

// clang-format off
wxBEGIN_EVENT_TABLE(KXPreferencesDlg, wxDialog)
  EVT_CHECKBOX(ID_PREFS_RESTORE, KXPreferencesDlg::OnRestoreWarning)
  EVT_BUTTON(ID_PREFS_LOGOUT, KXPreferencesDlg::OnLogOut)
  EVT_COMMAND_SCROLL_THUMBTRACK(ID_PREFS_TRAFFIC_SLIDER, KXPreferencesDlg::OnSlider)
  EVT_COMMAND_SCROLL_CHANGED(ID_PREFS_TRAFFIC_SLIDER, KXPreferencesDlg::OnSlider)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

// The desktop's rhythm: 12 pixels around groups, 6 between related lines.
constexpr int kOuter = 12;
constexpr int kInner = 6;

// The two trailing blanks reserve width when the dialog is laid out: "5MB" with two blanks has as
// many characters as "100MB", the longest text the slider can produce.
wxString MegabytesLabel(long value) {
  return wxString::Format(_("%liMB  "), value);
}

} // namespace

// The controls belong to their parent windows, which delete them; the members are plain pointers
// for reading them later. The signIn callback is kept for Validate, which uses it to try changed
// credentials.
KXPreferencesDlg::KXPreferencesDlg(KXAppContext& app, wxWindow* parent, std::function<LoginResult()> signIn)
    : wxDialog(parent, wxID_ANY, wxString(KX_PRODUCT_NAME) + _(" Preferences"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_app(app), m_signIn(std::move(signIn)) {
  SetIcon(GetTrayIconFromResource("TALICON", false));
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
  const PreferencesValues values = LoadPreferences(m_app.Passwords(), m_app.InMemoryPassword(), IsStartAtLogonEnabled());

  auto* notebook = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "notebook");

  // General
  auto* general = new wxPanel(notebook);
  auto* generalColumn = new wxBoxSizer(wxVERTICAL);
  auto* recentRow = new wxBoxSizer(wxHORIZONTAL);
  recentRow->Add(new wxStaticText(general, wxID_ANY, _("&Number of \"Recent Locations\" (0 to disable)")), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, kOuter);
  // The control keeps the number within 0 to 20.
  m_recent = new wxSpinCtrl(general, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 0, 20,
                            values.maxRecent, "wxSpinCtrl");
  recentRow->Add(m_recent, 0, wxALIGN_CENTER_VERTICAL);
  generalColumn->Add(recentRow, 0, wxALL, kOuter);
  m_restore = new wxCheckBox(general, ID_PREFS_RESTORE,
                             wxString(_("&Restore last used location when ")) + KX_PRODUCT_NAME + _(" starts"));
  // Setting the value from code sends no checkbox event, so the warning of OnRestoreWarning does
  // not appear when the dialog opens with the box ticked.
  m_restore->SetValue(values.restoreLocation);
  generalColumn->Add(m_restore, 0, wxLEFT | wxRIGHT | wxBOTTOM, kOuter);
  m_startAtLogon =
      new wxCheckBox(general, wxID_ANY, wxString(_("&Start ")) + KX_PRODUCT_NAME + _(" automatically when you log in"));
  m_startAtLogon->SetValue(values.startAtLogon);
  generalColumn->Add(m_startAtLogon, 0, wxLEFT | wxRIGHT | wxBOTTOM, kOuter);
  general->SetSizer(generalColumn);
  notebook->AddPage(general, _("General"), true);

  // Network: the proxy, and the kill switch below it.
  auto* network = new wxPanel(notebook);
  auto* networkColumn = new wxBoxSizer(wxVERTICAL);
  m_proxy = new ProxyPanel(network, values.proxy, _("Use au&thentication"));
  networkColumn->Add(m_proxy, 1, wxEXPAND);
  networkColumn->Add(new wxStaticLine(network), 0, wxLEFT | wxRIGHT | wxEXPAND, kOuter);
  m_blockWithoutVpn = new wxCheckBox(network, wxID_ANY, _("&Block all traffic while the VPN is not connected"),
                                     wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "BlockWithoutVpn");
  m_blockWithoutVpn->SetValue(values.blockWithoutVpn);
  networkColumn->Add(m_blockWithoutVpn, 0, wxLEFT | wxRIGHT | wxTOP, kOuter);
  // For those who route for containers or virtual machines on purpose.
  m_forwardedTrafficFree =
      new wxCheckBox(network, wxID_ANY, _("&Let traffic this computer forwards (containers, virtual machines) pass"),
                     wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "ForwardedTrafficFree");
  m_forwardedTrafficFree->SetValue(values.forwardedTrafficFree);
  // The first state has to be set by hand, because SetValue above sends no event; the handler
  // bound below follows the user's later clicks.
  m_forwardedTrafficFree->Enable(values.blockWithoutVpn);
  m_blockWithoutVpn->Bind(wxEVT_CHECKBOX,
                          [this](wxCommandEvent& event) { m_forwardedTrafficFree->Enable(event.IsChecked()); });
  // Beneath the kill switch it depends on, indented.
  auto* forwardedRow = new wxBoxSizer(wxHORIZONTAL);
  // The spacer is 2 * 12 = 24 pixels, which puts this box 12 pixels further in than the kill
  // switch with its border of 12.
  forwardedRow->AddSpacer(2 * kOuter);
  forwardedRow->Add(m_forwardedTrafficFree, 0, wxRIGHT, kOuter);
  networkColumn->AddSpacer(kInner);
  networkColumn->Add(forwardedRow, 0, wxBOTTOM, kOuter);
  // For the whole computer, from boot, whoever is signed in: an
  // administrator's choice, kept by the tunnel service.
  m_alwaysOnWas = m_app.Connection().AlwaysOnRequired();
  m_alwaysOn = new wxCheckBox(network, wxID_ANY, _("&Always require the VPN (this computer, from start-up)"),
                              wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "AlwaysRequireVpn");
  // The state found at opening stays in m_alwaysOnWas. Validate compares the box with it and asks
  // for a change only when the two differ.
  m_alwaysOn->SetValue(m_alwaysOnWas);
  m_alwaysOn->SetToolTip(_("Blocks all traffic outside the VPN while it is not connected, even before you sign in "
                           "or while this program is not running. Changing it needs an administrator."));
  networkColumn->Add(m_alwaysOn, 0, wxLEFT | wxRIGHT | wxBOTTOM, kOuter);
#ifdef __WXMSW__
  // No service holds a kill switch on Windows: the choice keeps name lookups
  // inside the tunnel (openvpn's --block-outside-dns); forwarding and the
  // machine-wide block are the Linux service's.
  m_blockWithoutVpn->SetLabel(_("Block name lookups outside the VPN while it is connected"));
  // Hidden boxes still exist and keep the values they were given. Values() therefore hands the
  // forwarding choice back as it was loaded, and the always-on box still equals m_alwaysOnWas, so
  // Validate requests no change of it.
  m_forwardedTrafficFree->Hide();
  m_alwaysOn->Hide();
#endif
  network->SetSizer(networkColumn);
  notebook->AddPage(network, _("Network"));

  // Login
  auto* login = new wxPanel(notebook);
  auto* loginGrid = new wxFlexGridSizer(2, kInner, kOuter);
  loginGrid->AddGrowableCol(1);
  loginGrid->Add(new wxStaticText(login, wxID_ANY, _("&Email / Username:")), 0, wxALIGN_CENTER_VERTICAL);
  m_userName = new wxTextCtrl(login, wxID_ANY, values.userName, wxDefaultPosition, wxSize(260, -1), 0,
                              wxDefaultValidator, "Email / Username");
  loginGrid->Add(m_userName, 1, wxEXPAND);
  loginGrid->Add(new wxStaticText(login, wxID_ANY, _("Pass&word:")), 0, wxALIGN_CENTER_VERTICAL);
  m_password = new wxTextCtrl(login, wxID_ANY, values.password, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                              wxDefaultValidator, "Password");
  // A disabled field still holds its text, and Values() reads it like the others.
  m_password->Enable(values.passwordEditable);
  loginGrid->Add(m_password, 1, wxEXPAND);
  auto* loginColumn = new wxBoxSizer(wxVERTICAL);
  loginColumn->Add(loginGrid, 0, wxALL | wxEXPAND, kOuter);
  loginColumn->Add(new wxStaticLine(login), 0, wxLEFT | wxRIGHT | wxEXPAND, kOuter);
  loginColumn->Add(new wxButton(login, ID_PREFS_LOGOUT, _("&Log Out")), 0, wxALL | wxALIGN_RIGHT, kOuter);
  login->SetSizer(loginColumn);
  notebook->AddPage(login, _("Login"));

  // Traffic
  auto* traffic = new wxPanel(notebook);
  auto* trafficColumn = new wxBoxSizer(wxVERTICAL);
  trafficColumn->Add(new wxStaticText(traffic, wxID_ANY,
                                      _("Select a traffic limit (in megabytes) and an action for each session.\nAfter "
                                        "this limit is reached, the action will be performed.")),
                     0, wxALL, kOuter);
  auto* sliderRow = new wxBoxSizer(wxHORIZONTAL);
  // The limit runs from 1 to 100 megabytes. The slider itself holds the value that is saved; the
  // label beside it is for display.
  m_traffic = new wxSlider(traffic, ID_PREFS_TRAFFIC_SLIDER, values.trafficLimit, 1, 100, wxDefaultPosition,
                           wxSize(240, -1), wxSL_HORIZONTAL | wxSL_AUTOTICKS, wxDefaultValidator, "slider");
  m_traffic->SetTickFreq(25);
  sliderRow->Add(m_traffic, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, kInner);
  m_trafficLabel = new wxStaticText(traffic, wxID_ANY, MegabytesLabel(values.trafficLimit));
  sliderRow->Add(m_trafficLabel, 0, wxALIGN_CENTER_VERTICAL);
  trafficColumn->Add(sliderRow, 0, wxLEFT | wxRIGHT | wxEXPAND, kOuter);
  // The order must match the values of TrafficAction, since the list index is cast to it and back.
  // Index 1, for example, is "Disconnect automatically" here and must mean the same there. A new
  // action needs its place in both, and the count passed to wxChoice raised.
  const wxString actions[] = {_("Alert with &popup message"), _("Disconnect &automatically"), _("Do &nothing")};
  m_action =
      new wxChoice(traffic, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, actions, 0, wxDefaultValidator, "choice");
  m_action->SetSelection(static_cast<int>(values.trafficAction));
  trafficColumn->Add(m_action, 0, wxALL, kOuter);
  traffic->SetSizer(trafficColumn);
  notebook->AddPage(traffic, _("Traffic"));

  auto* grid = new wxFlexGridSizer(1);
  // Row 0 holds the notebook and takes any extra height; the button row keeps its own.
  grid->AddGrowableRow(0);
  grid->AddGrowableCol(0);
  grid->Add(notebook, 1, wxEXPAND | wxALL, kOuter);
  grid->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, kOuter);
  SetSizerAndFit(grid);
  LabelControls(this);
  CentreOnScreen(wxBOTH);
  // The keyboard starts on the page tabs: the arrows and Ctrl+PgDn go from
  // page to page.
  notebook->SetFocus();
}

// Takes the controls as they stand, without checking them. Validate works on one such copy from
// start to end, so the values it tried are the values it saves, even if the event loop runs in
// between.
PreferencesValues KXPreferencesDlg::Values() const {
  PreferencesValues values;
  values.maxRecent = m_recent->GetValue();
  values.restoreLocation = m_restore->GetValue();
  values.startAtLogon = m_startAtLogon->GetValue();
  values.proxy = m_proxy->GetValues();
  values.blockWithoutVpn = m_blockWithoutVpn->GetValue();
  values.forwardedTrafficFree = m_forwardedTrafficFree->GetValue();
  values.userName = m_userName->GetValue();
  values.password = m_password->GetValue();
  values.trafficLimit = m_traffic->GetValue();
  const int action = m_action->GetSelection();
  // With no selection the index is wxNOT_FOUND (-1), which must not be cast to an action; the
  // alert is taken instead.
  values.trafficAction = action == wxNOT_FOUND ? TrafficAction::Alert : static_cast<TrafficAction>(action);
  return values;
}

// Bound to both the thumb's movement and the final change, so the label follows a drag as well as
// a step made with the keyboard.
void KXPreferencesDlg::OnSlider(wxScrollEvent& event) {
  m_trafficLabel->SetLabel(wxString::Format(_("%iMB"), event.GetPosition()));
}

// Warns when the box is ticked, not when it is cleared. The message offers only OK and leaves the
// tick in place.
void KXPreferencesDlg::OnRestoreWarning(wxCommandEvent& event) {
  if (!event.IsChecked())
    return;
  wxMessageBox(wxString(_("If ")) + KX_PRODUCT_NAME +
                   _(" is set to start on system startup, restoring the VPN may not affect other startup programs as "
                     "the VPN can take up to 30 seconds to connect.\n\n") +
                   _("Additionally, in some configurations the VPN may fail to connect due to the network not being "
                     "available on system startup.\n") +
                   "\n",
               _("Restore location warning"), wxOK | wxICON_EXCLAMATION, GetParent());
}

void KXPreferencesDlg::OnLogOut(wxCommandEvent& WXUNUSED(event)) {
  const int answer = wxMessageBox(
      wxString(_("Are you sure you want to delete all the login information and restart ")) + KX_PRODUCT_NAME + _("?"),
      _("Log out?"), wxYES_NO | wxICON_EXCLAMATION, nullptr);
  if (answer != wxYES)
    return;
  // The account is forgotten at once, before the dialog ends, and nothing here can bring it back.
  // EndModal skips Validate, so edits on the other pages are not saved. The separate return code
  // lets the caller tell this from OK and Cancel; the restart named in the question is not done
  // here.
  ForgetAccount(m_app.Passwords());
  EndModal(kPreferencesLoggedOut);
}

// Works in a fixed order: credentials, proxy, saving, then the always-on choice and the start at
// logon. A refusal before SavePreferences returns the user to the open dialog. After it the
// settings are stored, so a failure of the last two is reported but does not keep the dialog open.
bool KXPreferencesDlg::Validate() {
  if (!m_app.IsRunning())
    return false;
  const PreferencesValues values = Values();
  // Unchanged credentials skip the trial sign-in, so changing another setting does not wait for
  // one.
  if (CredentialsChanged(m_app.Passwords(), m_app.InMemoryPassword(), values)) {
    const LoginResult result = TryCredentials(m_app.Passwords(), m_app.UserFolder(), values, m_signIn);
    const CredentialsVerdict verdict = JudgeCredentials(result);
    if (!verdict.message.empty()) {
      const int answer = ShowMessage(verdict.message, true, verdict.caption, verdict.style, this);
      // A verdict that is not accepted returns to the dialog whatever the answer. For an accepted
      // one with askToIgnore, OK also goes back, while any other answer carries on and saves. An
      // accepted one without askToIgnore merely informs.
      if (!verdict.accepted || (verdict.askToIgnore && answer == wxOK))
        return false;
    }
    // The message box above runs the event loop, so the program may have begun to close meanwhile;
    // nothing is saved then.
    if (!m_app.IsRunning())
      return false;
  }
  const FormCheck port = CheckProxyForm(values.proxy);
  if (!port.accepted) {
    ShowMessage(port.message, true, port.caption, port.style, GetParent());
    return false;
  }
  SavePreferences(m_app.Passwords(), values);
  wxString error;
  // The end state counts, not the clicks: a box ticked at opening, then cleared and ticked again,
  // makes no request.
  if (m_alwaysOn->GetValue() != m_alwaysOnWas) {
    const bool changed =
        m_app.Connection().ChangeAlwaysOnRequired(m_alwaysOn->GetValue(), values.forwardedTrafficFree, &error);
    // The loop turned while the service was asked: a close that began
    // meanwhile opens no new window.
    if (!m_app.IsRunning() || kx::AppState::Get().IsClosing())
      return false;
    if (!changed)
      ShowMessage(wxString(_("The other settings are saved, but always requiring the VPN was not changed:\n")) + error,
                  true, wxString(KX_PRODUCT_NAME) + _(" Preferences"), wxOK | wxICON_WARNING, this);
    // The text is used again below and must not carry this failure into the message about starting
    // automatically.
    error.clear();
  }
  // Runs on each OK that gets this far, whether or not the box was changed. On failure the reason
  // is logged and shown, and the dialog still closes.
  if (!SetStartAtLogon(values.startAtLogon, &error)) {
    LogMessage("Start at logon could not be changed: %s\n", static_cast<const char*>(error.utf8_str()));
    ShowMessage(wxString(_("The other settings are saved, but starting automatically could not be changed:\n")) + error,
                true, wxString(KX_PRODUCT_NAME) + _(" Preferences"), wxOK | wxICON_WARNING, this);
  }
  return true;
}
