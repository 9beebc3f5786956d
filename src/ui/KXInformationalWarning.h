#pragma once

#include <wx/dialog.h>

#include "ui/KXAppContext.h"

class wxCheckBox;
class wxSizer;
class wxTextCtrl;

// Optional additions to the dialog: controls of its own, a veto on OK and a
// share of the data transfer.
class KXInformationalWarningExtension {
public:
  virtual ~KXInformationalWarningExtension() = default;
  virtual void AddControls(wxWindow* parent, wxSizer* sizer) = 0;
  virtual bool Validate() { return true; }
  virtual bool TransferDataFromWindow() { return true; }
};

// A modal message with an optional warning icon, text box and check box
// (which may be required and may be remembered in the settings), and a
// Yes/No or OK/Cancel pair whose second button may be relabelled.
class KXInformationalWarning : public wxDialog {
public:
  KXInformationalWarning(KXAppContext& app, wxWindow* parent, const wxString& title, const wxString& message,
                         bool showTextBox, const wxString& textBoxContents, bool textBoxReadOnly,
                         const wxString& checkBoxLabel, const wxString& requirementCaption,
                         const wxString& requirementText, const wxString& settingsKey, bool yesNoButtons,
                         bool stayOnTop, const wxString& secondButtonLabel, bool warningIcon,
                         KXInformationalWarningExtension* extension = nullptr, bool singleButton = false);

  bool Validate() override;
  bool TransferDataFromWindow() override;
  const wxString& GetResultText() const { return m_resultText; }

private:
  void OnNoOrCancel(wxCommandEvent& event);

  KXAppContext& m_app;
  OpenDialogScope m_openDialog{m_app};
  wxTextCtrl* m_textBox = nullptr;
  wxCheckBox* m_checkBox = nullptr;
  wxString m_resultText;
  bool m_textBoxReadOnly;
  wxString m_requirementCaption;
  wxString m_requirementText;
  wxString m_settingsKey;
  bool m_yesNoButtons;
  bool m_stayOnTop;
  wxString m_secondButtonLabel;
  bool m_warningIcon;
  KXInformationalWarningExtension* m_extension;
  bool m_singleButton;

  wxDECLARE_EVENT_TABLE();
};
