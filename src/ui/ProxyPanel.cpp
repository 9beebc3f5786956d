/*
 * Builds the proxy form from a set of values and gives the edited values back on request. The
 * controls themselves hold the state: GetValues reads them, and ApplyEnabling passes that snapshot
 * to ProxyFormEnabling to learn which of them may be used. A change of the two upper check boxes
 * also renews the detected proxy's text, while the other choices affect only the enabling.
 */
#include "ui/ProxyPanel.h"

#include <wx/checkbox.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "base/KXIds.h"
#include "base/Translate.h"
#include "service/KXProxySettings.h"

// clang-format off
wxBEGIN_EVENT_TABLE(ProxyPanel, wxPanel)
  EVT_CHECKBOX(ID_PROXY_USE, ProxyPanel::OnProxyChoice)
  EVT_CHECKBOX(ID_PROXY_AUTODETECT, ProxyPanel::OnProxyChoice)
  EVT_CHECKBOX(ID_PROXY_AUTH, ProxyPanel::OnFieldChoice)
  EVT_RADIOBOX(wxID_ANY, ProxyPanel::OnFieldChoice)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

// The desktop's rhythm: 12 pixels around the panel and between a label and
// its field, 6 between the lines of a group.
constexpr int kOuter = 12;
// Also the gap between the grid's rows, while kOuter separates its columns.
constexpr int kInner = 6;

} // namespace

// Event handlers read all the controls through GetValues, so every control has to exist before
// ApplyEnabling is called at the end.
ProxyPanel::ProxyPanel(wxWindow* parent, const ProxyFormValues& values, const wxString& authenticationLabel)
    : wxPanel(parent, wxID_ANY) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  m_useProxy = new wxCheckBox(this, ID_PROXY_USE, _("Use proxy to access the &internet"));
  m_useProxy->SetValue(values.useProxy);
  column->Add(m_useProxy, 0, wxBOTTOM, kInner);
  m_autoDetect = new wxCheckBox(this, ID_PROXY_AUTODETECT, _("Automatically &detect proxy settings"));
  m_autoDetect->SetValue(values.autoDetect);
  column->Add(m_autoDetect, 0, wxBOTTOM, kInner);
  m_detected = new wxStaticText(this, wxID_ANY, wxString());
  column->Add(m_detected, 0, wxBOTTOM | wxEXPAND, kOuter);
  const wxString choices[] = {_("SOCKS 5")};
  m_type = new wxRadioBox(this, wxID_ANY, _("Proxy type"), wxDefaultPosition, wxDefaultSize, 1, choices);
  // SOCKS 5 is the only entry, so it is selected whatever values.socks5 says.
  m_type->SetSelection(0);
  column->Add(m_type, 0, wxBOTTOM | wxEXPAND, kOuter);

  // Labels in one column, left-aligned, the fields beside them.
  auto* grid = new wxFlexGridSizer(2, kInner, kOuter);
  grid->AddGrowableCol(1);
  // Adds exactly two cells, a label and its field, and stores the field in the member passed by
  // reference. The label is created first, so its mnemonic leads to the field that follows it.
  auto addField = [&](const wxString& label, wxTextCtrl*& field, const wxString& value, const char* name, long style) {
    grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    field = new wxTextCtrl(this, wxID_ANY, value, wxDefaultPosition, wxSize(220, -1), style, wxDefaultValidator, name);
    grid->Add(field, 1, wxEXPAND);
  };
  addField(_("&Host:"), m_host, values.host, "Proxy host", 0);
  addField(_("P&ort:"), m_port, values.port, "Proxy port", 0);
  // Enough for the highest port, 65535. GetValues returns the text as typed.
  m_port->SetMaxLength(5);
  m_authentication = new wxCheckBox(this, ID_PROXY_AUTH, authenticationLabel);
  m_authentication->SetValue(values.authentication);
  grid->Add(m_authentication, 0, wxALIGN_CENTER_VERTICAL);
  // An empty cell beside the check box; without it the "User" label would slip into the second
  // column.
  grid->Add(new wxStaticText(this, wxID_ANY, wxString()));
  addField(_("&User:"), m_user, values.user, "Proxy username", 0);
  addField(_("Pass&word:"), m_password, values.password, "Proxy password", wxTE_PASSWORD);
  column->Add(grid, 0, wxEXPAND);
  auto* margins = new wxBoxSizer(wxVERTICAL);
  margins->Add(column, 1, wxALL | wxEXPAND, kOuter);
  SetSizer(margins);

  ApplyEnabling();
  ShowDetectedProxy();
}

// Disabled fields are read too, so what was typed in them is kept when a choice switches them off.
ProxyFormValues ProxyPanel::GetValues() const {
  ProxyFormValues values;
  values.useProxy = m_useProxy->GetValue();
  values.autoDetect = m_autoDetect->GetValue();
  values.socks5 = m_type->GetSelection() == 0;
  values.host = m_host->GetValue();
  values.port = m_port->GetValue();
  values.authentication = m_authentication->GetValue();
  values.user = m_user->GetValue();
  values.password = m_password->GetValue();
  return values;
}

// Works from the controls' present values, so it must run after each change that the rules depend
// on.
void ProxyPanel::ApplyEnabling() {
  const ProxyFormEnables on = ProxyFormEnabling(GetValues());
  m_autoDetect->Enable(on.autoDetect);
  m_type->Enable(on.proxyType);
  m_host->Enable(on.host);
  m_port->Enable(on.port);
  m_authentication->Enable(on.authentication);
  m_user->Enable(on.user);
  m_password->Enable(on.password);
}

// The new text may need another height, so both the panel and its parent are laid out again.
void ProxyPanel::ShowDetectedProxy() {
  m_detected->SetLabel(DetectedProxyLabel(m_useProxy->GetValue(), m_autoDetect->GetValue()));
  Layout();
  if (GetParent())
    GetParent()->Layout();
}

void ProxyPanel::OnProxyChoice(wxCommandEvent& WXUNUSED(event)) {
  ApplyEnabling();
  ShowDetectedProxy();
}

void ProxyPanel::OnFieldChoice(wxCommandEvent& WXUNUSED(event)) {
  ApplyEnabling();
}
