/*
 * Shows a modal message whose optional parts are chosen by the constructor's arguments, and
 * collects the answer. The affirmative button runs Validate and then TransferDataFromWindow, which
 * keeps the edited text and writes the check box to the settings; the second button skips both. An
 * extension takes part in all three stages: building, validation and transfer. The dialog counts
 * as open in the application from its construction to its destruction, not just while it is shown.
 */
#include "ui/KXInformationalWarning.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "base/KXSettings.h"
#include "misc/Accessible.h"
#include "misc/KXIconFunctions.h"
#include "ui/KXShowMessage.h"

// clang-format off
wxBEGIN_EVENT_TABLE(KXInformationalWarning, wxDialog)
  EVT_BUTTON(wxID_NO, KXInformationalWarning::OnNoOrCancel)
  EVT_BUTTON(wxID_CANCEL, KXInformationalWarning::OnNoOrCancel)
wxEND_EVENT_TABLE()
// clang-format on

KXInformationalWarning::KXInformationalWarning(KXAppContext& app, wxWindow* parent, const wxString& title,
                                               const wxString& message, bool showTextBox,
                                               const wxString& textBoxContents, bool textBoxReadOnly,
                                               const wxString& checkBoxLabel, const wxString& requirementCaption,
                                               const wxString& requirementText, const wxString& settingsKey,
                                               bool yesNoButtons, bool stayOnTop, const wxString& secondButtonLabel,
                                               bool warningIcon, KXInformationalWarningExtension* extension,
                                               bool singleButton)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(600, 400),
               wxDEFAULT_DIALOG_STYLE | (stayOnTop ? wxSTAY_ON_TOP : 0), "dialog"),
      m_app(app), m_textBoxReadOnly(textBoxReadOnly), m_requirementCaption(requirementCaption),
      m_requirementText(requirementText), m_settingsKey(settingsKey), m_yesNoButtons(yesNoButtons),
      m_stayOnTop(stayOnTop), m_secondButtonLabel(secondButtonLabel), m_warningIcon(warningIcon),
      m_extension(extension), m_singleButton(singleButton) {
  SetIcon(GetTrayIconFromResource("TALICON", false));
  // Keeps the command events of these controls from climbing to the parent window's handlers.
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);

  auto* column = new wxBoxSizer(wxVERTICAL);
  int indent = 0;
  if (warningIcon) {
    const wxBitmap icon = wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, icon), 0, wxALL, 5);
    row->Add(new wxStaticText(this, wxID_ANY, message), 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    column->Add(row, 0, wxEXPAND | wxALL, 5);
    // Stays 0 without an icon; an icon 32 pixels wide gives 46.
    indent = icon.GetWidth() + 14;
  } else {
    column->Add(new wxStaticText(this, wxID_ANY, message), 0, wxEXPAND | wxALL, 5);
  }
  if (showTextBox) {
    m_textBox = new wxTextCtrl(this, wxID_ANY, textBoxContents, wxDefaultPosition, wxSize(500, 350),
                               wxTE_MULTILINE | (textBoxReadOnly ? wxTE_READONLY : 0));
    column->Add(m_textBox, 1, wxEXPAND | wxALL, 5);
  }
  if (!checkBoxLabel.empty()) {
    m_checkBox = new wxCheckBox(this, wxID_ANY, checkBoxLabel);
    // Under the message text, not under the icon.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddSpacer(indent);
    row->Add(m_checkBox, 0, wxALL, 5);
    column->Add(row, 0, wxALL, 5);
  }
  // The extension's controls land between the check box and the buttons. The pointer is not owned
  // and is used again on OK, so the extension must outlive the dialog's modal run.
  if (m_extension)
    m_extension->AddControls(this, column);

  // The second button is dropped on request, or when there is nothing to decline: no check box,
  // read-only text and no label for it. textBoxReadOnly counts even without a text box, so passing
  // false there brings the button back.
  const bool secondButton = !singleButton && !(checkBoxLabel.empty() && textBoxReadOnly && secondButtonLabel.empty());
  long buttons = yesNoButtons ? wxYES : wxOK;
  if (secondButton)
    buttons |= yesNoButtons ? wxNO : wxCANCEL;
  wxStdDialogButtonSizer* buttonSizer = CreateStdDialogButtonSizer(buttons);
  if (secondButton && !secondButtonLabel.empty()) {
    if (wxButton* second = yesNoButtons ? buttonSizer->GetNegativeButton() : buttonSizer->GetCancelButton())
      second->SetLabel(secondButtonLabel);
    // The new label can change the button's width, so the row is arranged again.
    buttonSizer->Layout();
  }
  column->Add(buttonSizer, 0, wxALIGN_CENTER | wxALL, 5);
  // Escape answers like the second button, as closing the window does;
  // without this it would look for a Cancel button a Yes/No pair lacks.
  if (secondButton)
    SetEscapeId(yesNoButtons ? wxID_NO : wxID_CANCEL);
  SetSizer(column);
  // The dialog keeps its fixed initial size instead of fitting the sizer, so the controls are
  // placed explicitly.
  Layout();
  LabelControls(this);
  if (stayOnTop)
    RequestUserAttention(wxUSER_ATTENTION_INFO);
  Centre(wxBOTH);
}

// Ends with the pressed button's id, bypassing Validate and TransferDataFromWindow: an unticked
// required box does not block this way out, and neither text nor setting is stored.
void KXInformationalWarning::OnNoOrCancel(wxCommandEvent& event) {
  EndModal(event.GetId());
}

// Returning false keeps the dialog open. The check box is mandatory only when a requirement text
// was given; the extension is asked after that test has passed.
bool KXInformationalWarning::Validate() {
  if (m_checkBox && !m_checkBox->GetValue() && !m_requirementText.empty()) {
    ShowMessage(m_requirementText, true, m_requirementCaption, wxICON_ERROR, this);
    return false;
  }
  if (m_extension)
    return m_extension->Validate();
  return true;
}

bool KXInformationalWarning::TransferDataFromWindow() {
  // For a missing or read-only text box the result text stays empty.
  if (m_textBox && !m_textBoxReadOnly)
    m_resultText = m_textBox->GetValue();
  // The stored value is the inverse of the tick: ticked writes "No", unticked writes "Yes".
  if (m_checkBox && !m_settingsKey.empty())
    WriteSetting(m_app.Settings(), m_settingsKey.utf8_str(), m_checkBox->GetValue() ? "No" : "Yes");
  if (m_extension)
    m_extension->TransferDataFromWindow();
  return true;
}
