#pragma once

#include <vector>

#include <wx/dialog.h>
#include <wx/timer.h>

#include <wx/config.h>

class wxButton;
class wxDataViewCtrl;
class wxStaticText;
class wxTextCtrl;
class LocationDirectory;
class FinderListModel;
class TalLocationTree;

// "Find a location": a search field over the list of every location, which
// filters as the user types. Up and Down (also from the field) move through
// the list, Return connects, Escape closes. A location's star makes it a
// favourite; its round trip shows once measured.
class LocationFinderDlg : public wxDialog {
public:
  // tree: the installed list (kept by its owner while the window is open);
  // settings: where the favourites are.
  LocationFinderDlg(const TalLocationTree& tree, wxConfigBase& settings, LocationDirectory& directory, wxWindow* parent,
                    const wxString& text = {});
  // The text typed, as a keystroke gives it (for those who time it).
  void TypeText(const wxString& text);
  ~LocationFinderDlg() override;

  // After wxID_OK: the menu id of the location to connect to.
  int ChosenEventId() const { return m_chosen; }

private:
  void Refilter();
  void OnText(wxCommandEvent& event);
  void OnEnter(wxCommandEvent& event);
  void OnCharHook(wxKeyEvent& event);
  void OnActivated(wxCommandEvent& event);
  void OnSelection(wxCommandEvent& event);
  void OnConnect(wxCommandEvent& event);
  void OnFavorite(wxCommandEvent& event);
  void OnMeasure(wxCommandEvent& event);
  void OnTimer(wxTimerEvent& event);
  int SelectedRow() const;
  void SelectRow(int row);
  void UpdateButtons();
  void ConnectSelected();

  const TalLocationTree& m_tree;
  wxConfigBase& m_settings;
  LocationDirectory& m_directory;
  wxTextCtrl* m_search = nullptr;
  wxDataViewCtrl* m_list = nullptr;
  wxStaticText* m_count = nullptr;
  wxButton* m_connect = nullptr;
  wxButton* m_favorite = nullptr;
  FinderListModel* m_model = nullptr;
  wxTimer m_timer;
  int m_chosen = 0;
};
