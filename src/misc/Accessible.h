#pragma once

#include <wx/string.h>

class wxWindow;

// The name a screen reader says for a control whose own text does not name
// it (an entry after its label, a list, a picture). Buttons, check boxes
// and labels are named by their texts already. On Windows the name comes
// from the label before the control, as the system reads it.
void SetAccessibleName(wxWindow* window, const wxString& name);

class wxStaticText;

// The label names the control: its mnemonic ("&Search:") moves the focus
// there, and a screen reader says it for the control. On Windows both follow
// from the label standing just before the control in the tab order.
void LinkLabel(wxStaticText* label, wxWindow* control);

// Names every control of a window that a label stands before (its previous
// sibling, as the dialogs lay them out) by that label, and an entry without
// one by its hint: called once a dialog has all its controls. Controls named
// by their own text are left as they are.
void LabelControls(wxWindow* top);
