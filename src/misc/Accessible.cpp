#include "misc/Accessible.h"

#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

void SetAccessibleName(wxWindow* window, const wxString& name) {
  if (!window)
    return;
#ifdef __WXGTK__
  GtkWidget* widget = window->GetHandle();
  // A list's rows are its tree view's, inside a scrolled window; a text of
  // several lines is a text view inside one too.
  if (auto* list = dynamic_cast<wxDataViewCtrl*>(window))
    widget = list->GtkGetTreeView();
  else if (dynamic_cast<wxTextCtrl*>(window))
    widget = window->GetConnectWidget();
  if (!widget)
    return;
  if (AtkObject* accessible = gtk_widget_get_accessible(widget))
    atk_object_set_name(accessible, name.utf8_str());
#else
  window->SetName(name);
#endif
}

void LinkLabel(wxStaticText* label, wxWindow* control) {
#ifdef __WXGTK__
  if (!label || !control)
    return;
  GtkWidget* target = control->GetHandle();
  if (auto* list = dynamic_cast<wxDataViewCtrl*>(control))
    target = list->GtkGetTreeView();
  GtkWidget* widget = label->GetHandle();
  if (widget && target && GTK_IS_LABEL(widget))
    gtk_label_set_mnemonic_widget(GTK_LABEL(widget), target);
  // The mnemonic widget gets the relation but not the name: readers that
  // only say the name hear the label's text too.
  SetAccessibleName(control, label->GetLabelText());
#else
  (void)label;
  (void)control;
#endif
}

namespace {

// Controls whose own text does not name them.
bool NeedsLabel(wxWindow* window) {
  return dynamic_cast<wxTextCtrl*>(window) || dynamic_cast<wxChoice*>(window) || dynamic_cast<wxComboBox*>(window) ||
         dynamic_cast<wxSpinCtrl*>(window) || dynamic_cast<wxSlider*>(window) || dynamic_cast<wxListBox*>(window) ||
         dynamic_cast<wxDataViewCtrl*>(window) || dynamic_cast<wxListCtrl*>(window);
}

} // namespace

void LabelControls(wxWindow* top) {
  if (!top)
    return;
  wxStaticText* label = nullptr;
  for (wxWindow* child : top->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticText*>(child)) {
      label = text->GetLabel().empty() ? nullptr : text;
      continue;
    }
    if (NeedsLabel(child)) {
      if (label)
        LinkLabel(label, child);
      else if (auto* entry = dynamic_cast<wxTextCtrl*>(child); entry && !entry->GetHint().empty())
        SetAccessibleName(entry, entry->GetHint());
    }
    label = nullptr;
    // Panels, notebooks' pages, static boxes: their controls too.
    if (!child->GetChildren().empty() && !dynamic_cast<wxDataViewCtrl*>(child))
      LabelControls(child);
  }
}
