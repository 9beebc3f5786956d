/*
 * Gives controls their names and labels for assistive technology. On GTK both functions work on
 * the native widget, or on the inner tree view for a data view list; elsewhere the name becomes
 * the window's name and linking a label does nothing.
 */
#include "ui/Accessible.h"

#include <wx/stattext.h>
#include <wx/window.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#include <wx/dataview.h>
#endif

void SetAccessibleName(wxWindow* window, const wxString& name) {
  if (!window)
    return;
#ifdef __WXGTK__
  GtkWidget* widget = window->GetHandle();
  // A list's rows are its tree view's, inside a scrolled window.
  if (auto* list = dynamic_cast<wxDataViewCtrl*>(window))
    widget = list->GtkGetTreeView();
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
  // The type check keeps the GTK_LABEL cast valid when the handle is another kind of widget.
  if (widget && target && GTK_IS_LABEL(widget))
    gtk_label_set_mnemonic_widget(GTK_LABEL(widget), target);
#else
  (void)label;
  (void)control;
#endif
}
