/*
 * Runs a search dialog over the location tree and hands back the event id of the location the user
 * picks. Each change of the search text goes through Refilter, which asks FinderRows for the
 * matching index positions, gives them to the list model and restores the selection. The ways of
 * connecting (button, Return, double click) meet in ConnectSelected, which sets the result before
 * the dialog ends. The index and the round trips are held by reference, so the tree and the
 * directory must outlive the dialog. Favourites live in the settings; the model keeps a copy that
 * is read again after each change.
 */
#include "ui/LocationFinderDlg.h"

#include <algorithm>
#include <ctime>

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "base/Translate.h"
#include "misc/Accessible.h"
#include "misc/KXIconFunctions.h"
#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "vpn/Favorites.h"
#include "vpn/LocationDirectory.h"
#include "vpn/LocationSearch.h"

namespace {

// Numbered above wxID_HIGHEST, so they can't collide with the stock ids this dialog also uses.
enum FinderId {
  ID_FINDER_FAVORITE = wxID_HIGHEST + 40,
  ID_FINDER_MEASURE,
  ID_FINDER_TIMER,
};

// The model's column numbers. ColCount stays last, since GetColumnCount returns it.
enum Column { ColFavorite, ColName, ColRegion, ColRoundTrip, ColCount };

} // namespace

// The rows shown: entries of the index, in the order of FinderRows. Values are
// read as the list draws them, so a keystroke costs only the filter.
class FinderListModel : public wxDataViewVirtualListModel {
public:
  FinderListModel(const LocationIndex& index, const RoundTripTable& trips, std::vector<wxString> favorites)
      : m_index(index), m_trips(trips), m_favorites(std::move(favorites)) {}

  // The whole list is announced as changed, so row numbers read before this call no longer name
  // the same locations.
  void SetRows(std::vector<size_t> rows) {
    m_rows = std::move(rows);
    Reset(static_cast<unsigned>(m_rows.size()));
  }
  // Redraws nothing by itself; OnFavorite follows it with Refilter.
  void SetFavorites(std::vector<wxString> favorites) { m_favorites = std::move(favorites); }
  const std::vector<wxString>& Favorites() const { return m_favorites; }
  size_t Count() const { return m_rows.size(); }
  // Two steps: a row gives a position in the index, and that entry gives the location. With rows
  // {7, 2}, row 1 is entry 2, while row 2 or -1 (no selection) gives null.
  const TalCountry* At(int row) const {
    return row >= 0 && static_cast<size_t>(row) < m_rows.size() ? m_index.Entries()[m_rows[row]].location : nullptr;
  }
  bool IsFavorite(const TalCountry& country) const {
    return std::find(m_favorites.begin(), m_favorites.end(), country.key.Str()) != m_favorites.end();
  }

  unsigned GetColumnCount() const override { return ColCount; }
  wxString GetColumnType(unsigned) const override { return "string"; }
  // The null check on the row also covers the region column below, which indexes m_rows directly.
  void GetValueByRow(wxVariant& value, unsigned row, unsigned column) const override {
    const TalCountry* country = At(static_cast<int>(row));
    if (!country) {
      value = wxString();
      return;
    }
    switch (column) {
    case ColFavorite:
      // A star and a word: the mark is not told by its colour or its shape alone.
      value = IsFavorite(*country) ? wxString(wxString::FromUTF8("\xe2\x98\x85 ") + _("favourite")) : wxString();
      break;
    case ColName:
      value = country->available ? country->name.Str() : country->name.Str() + " " + _("(not available)");
      break;
    case ColRegion:
      value = m_index.Entries()[m_rows[row]].regionPath;
      break;
    // Three cases: no record leaves the cell empty, a negative time means the location did not
    // answer, and a time such as 42 reads "42 ms".
    case ColRoundTrip: {
      const RoundTrip* trip = m_trips.Find(country->key.Str());
      if (!trip)
        value = wxString();
      else if (trip->ms < 0)
        value = _("no answer");
      else
        value = wxString::Format(_("%ld ms"), trip->ms);
      break;
    }
    default:
      value = wxString();
    }
  }
  bool SetValueByRow(const wxVariant&, unsigned, unsigned) override { return false; }

private:
  const LocationIndex& m_index;
  const RoundTripTable& m_trips;
  std::vector<wxString> m_favorites;
  // Positions in m_index.Entries(), not locations; they mean something only with that index.
  std::vector<size_t> m_rows;
};

LocationFinderDlg::LocationFinderDlg(const TalLocationTree& tree, wxConfigBase& settings, LocationDirectory& directory,
                                     wxWindow* parent, const wxString& text)
    : wxDialog(parent, wxID_ANY, _("Find a location"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "findlocation"),
      m_tree(tree), m_settings(settings), m_directory(directory), m_timer(this, ID_FINDER_TIMER) {
  SetIcon(GetTrayIconFromResource("TALICON", false));
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);

  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* searchRow = new wxBoxSizer(wxHORIZONTAL);
  auto* searchLabel = new wxStaticText(this, wxID_ANY, _("&Search:"));
  // wxTE_PROCESS_ENTER is what makes Return in the field arrive as a text event. The initial text
  // is set before any handler is bound, so the constructor has to call Refilter itself.
  m_search = new wxTextCtrl(this, wxID_ANY, text, wxDefaultPosition, wxSize(360, -1), wxTE_PROCESS_ENTER);
  m_search->SetHint(_("Country, city, region or key"));
  LinkLabel(searchLabel, m_search);
  searchRow->Add(searchLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  searchRow->Add(m_search, 1, wxEXPAND);
  column->Add(searchRow, 0, wxEXPAND | wxALL, 10);

  auto* listLabel = new wxStaticText(this, wxID_ANY, _("&Locations:"));
  column->Add(listLabel, 0, wxLEFT | wxRIGHT, 10);
  m_list = new wxDataViewCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(560, 320),
                              wxDV_SINGLE | wxDV_ROW_LINES | wxDV_VERT_RULES);
  // The model starts with one reference, the creator's. AssociateModel adds the list's own, so
  // after DecRef the raw m_model pointer is valid only as long as the list.
  m_model =
      new FinderListModel(m_directory.IndexOf(m_tree.Root()), m_directory.RoundTrips(), ReadFavorites(m_settings));
  m_list->AssociateModel(m_model);
  m_model->DecRef(); // the list holds it
  m_list->AppendTextColumn(_("Favourite"), ColFavorite, wxDATAVIEW_CELL_INERT, 110);
  m_list->AppendTextColumn(_("Location"), ColName, wxDATAVIEW_CELL_INERT, 200);
  m_list->AppendTextColumn(_("Region"), ColRegion, wxDATAVIEW_CELL_INERT, 150);
  m_list->AppendTextColumn(_("Round trip"), ColRoundTrip, wxDATAVIEW_CELL_INERT, 90);
  LinkLabel(listLabel, m_list);
  column->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
  m_count = new wxStaticText(this, wxID_ANY, wxString());
  column->Add(m_count, 0, wxEXPAND | wxALL, 10);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  // Wide enough for either of its labels.
  m_favorite = new wxButton(this, ID_FINDER_FAVORITE, _("Remove from &favourites"));
  m_favorite->SetMinSize(m_favorite->GetBestSize());
  m_favorite->SetLabel(_("Add to &favourites"));
  // The wider of the two labels wins: at 170 and 140 pixels the button keeps 170, and
  // UpdateButtons can swap the label without a new layout.
  m_favorite->SetMinSize(wxSize(std::max(m_favorite->GetMinSize().x, m_favorite->GetBestSize().x), -1));
  auto* measure = new wxButton(this, ID_FINDER_MEASURE, _("&Measure round trips"));
  m_connect = new wxButton(this, wxID_OK, _("&Connect"));
  auto* close = new wxButton(this, wxID_CANCEL, _("Close"));
  buttons->Add(m_favorite, 0, wxRIGHT, 8);
  buttons->Add(measure, 0, wxRIGHT, 8);
  buttons->AddStretchSpacer();
  buttons->Add(m_connect, 0, wxRIGHT, 8);
  buttons->Add(close, 0);
  column->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(column);

  m_connect->SetDefault();
  SetAffirmativeId(wxID_NONE); // Return is handled here: it connects the selected row
  SetEscapeId(wxID_CANCEL);

  m_search->Bind(wxEVT_TEXT, &LocationFinderDlg::OnText, this);
  m_search->Bind(wxEVT_TEXT_ENTER, &LocationFinderDlg::OnEnter, this);
  // The hook sees a key before the focused control does, which lets the arrows move the list while
  // the search field keeps the focus.
  Bind(wxEVT_CHAR_HOOK, &LocationFinderDlg::OnCharHook, this);
  m_list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent&) { ConnectSelected(); });
  m_list->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent&) { UpdateButtons(); });
  // The button has the standard OK id, but its press goes to OnConnect, so that m_chosen is set
  // before the dialog ends.
  Bind(wxEVT_BUTTON, &LocationFinderDlg::OnConnect, this, wxID_OK);
  Bind(wxEVT_BUTTON, &LocationFinderDlg::OnFavorite, this, ID_FINDER_FAVORITE);
  Bind(wxEVT_BUTTON, &LocationFinderDlg::OnMeasure, this, ID_FINDER_MEASURE);
  Bind(wxEVT_TIMER, &LocationFinderDlg::OnTimer, this, ID_FINDER_TIMER);

  // Comes after all controls exist: it reads the search field and changes the list, the count and
  // both buttons.
  Refilter();
  m_search->SetFocus();
  m_search->SetInsertionPointEnd();
  m_timer.Start(1000);
  Centre(wxBOTH);
}

LocationFinderDlg::~LocationFinderDlg() {
  m_timer.Stop();
}

// Remembers the selection as a location, since its row number changes with the filter. If the
// location at row 4 is now at row 1, row 1 is selected; if it was filtered out, the first row is,
// and with no match nothing is.
void LocationFinderDlg::Refilter() {
  const TalCountry* selected = m_model->At(SelectedRow());
  m_model->SetRows(FinderRows(m_directory.IndexOf(m_tree.Root()), std::string(m_search->GetValue().utf8_str()),
                              m_model->Favorites()));
  int row = m_model->Count() ? 0 : -1;
  for (size_t i = 0; selected && i < m_model->Count(); ++i)
    if (m_model->At(static_cast<int>(i)) == selected)
      row = static_cast<int>(i);
  SelectRow(row);
  const size_t count = m_model->Count();
  m_count->SetLabel(count == 0 ? wxString(_("No location matches."))
                               : wxString::Format(_("Locations shown: %lu"), static_cast<unsigned long>(count)));
}

void LocationFinderDlg::TypeText(const wxString& text) {
  m_search->SetValue(text); // its text event filters, as a keystroke's does
}

void LocationFinderDlg::OnText(wxCommandEvent& WXUNUSED(event)) {
  Refilter();
}

void LocationFinderDlg::OnEnter(wxCommandEvent& WXUNUSED(event)) {
  ConnectSelected();
}

// Moves the list's selection from the search field and connects on Return in the list. The other
// keys are passed on.
void LocationFinderDlg::OnCharHook(wxKeyEvent& event) {
  const int key = event.GetKeyCode();
  const bool inSearch = FindFocus() == m_search;
  if (inSearch && !event.HasAnyModifiers() && m_model->Count()) {
    const int last = static_cast<int>(m_model->Count()) - 1;
    const int row = SelectedRow();
    const int page = 10;
    // -2 stands for "not a key that moves", as -1 already means no selected row.
    int next = -2;
    if (key == WXK_DOWN)
      next = row < 0 ? 0 : std::min(row + 1, last);
    else if (key == WXK_UP)
      next = row < 0 ? 0 : std::max(row - 1, 0);
    else if (key == WXK_PAGEDOWN)
      next = std::min(std::max(row, 0) + page, last);
    else if (key == WXK_PAGEUP)
      next = std::max(row - page, 0);
    // The new row is clamped to the list: with 25 rows, Page Down from row 18 gives min(28, 24) =
    // 24, and Page Up from row 5 gives 0.
    if (next != -2) {
      SelectRow(next);
      return;
    }
  }
  // Return in the search field takes another way, through OnEnter; on a button it stays the
  // button's own.
  if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && FindFocus() == m_list->GetMainWindow()) {
    ConnectSelected();
    return;
  }
  // Without this, typing, Tab and Escape would be swallowed here.
  event.Skip();
}

// -1 when nothing is selected, which At turns into null.
int LocationFinderDlg::SelectedRow() const {
  const wxDataViewItem item = m_list->GetSelection();
  return item.IsOk() ? static_cast<int>(m_model->GetRow(item)) : -1;
}

// A negative row clears the selection; any other must be below the model's count. The buttons are
// updated here directly, without relying on a selection event.
void LocationFinderDlg::SelectRow(int row) {
  if (row < 0) {
    m_list->UnselectAll();
  } else {
    const wxDataViewItem item = m_model->GetItem(static_cast<unsigned>(row));
    m_list->Select(item);
    m_list->EnsureVisible(item);
  }
  UpdateButtons();
}

// An unavailable location can still be made a favourite, but not connected to.
void LocationFinderDlg::UpdateButtons() {
  const TalCountry* country = m_model->At(SelectedRow());
  m_connect->Enable(country && country->available);
  m_favorite->Enable(country != nullptr);
  m_favorite->SetLabel(country && m_model->IsFavorite(*country) ? _("Remove from &favourites")
                                                                : _("Add to &favourites"));
}

// Checks availability again because Return and a double click get here without the Connect button,
// which may be disabled. On refusal the dialog stays open.
void LocationFinderDlg::ConnectSelected() {
  const TalCountry* country = m_model->At(SelectedRow());
  if (!country || !country->available) {
    wxBell();
    return;
  }
  m_chosen = country->eventId;
  EndModal(wxID_OK);
}

void LocationFinderDlg::OnConnect(wxCommandEvent& WXUNUSED(event)) {
  ConnectSelected();
}

// The favourites are read back from the settings, so the model shows what was stored. Refilter
// then passes them to FinderRows and, by way of SelectRow, corrects the button's label.
void LocationFinderDlg::OnFavorite(wxCommandEvent& WXUNUSED(event)) {
  const TalCountry* country = m_model->At(SelectedRow());
  if (!country)
    return;
  const wxString key = country->key.Str();
  if (m_model->IsFavorite(*country))
    RemoveFavorite(m_settings, key);
  else
    AddFavorite(m_settings, key);
  m_model->SetFavorites(ReadFavorites(m_settings));
  Refilter();
}

// Doesn't wait for results; OnTimer brings them into view.
void LocationFinderDlg::OnMeasure(wxCommandEvent& WXUNUSED(event)) {
  m_directory.Plan().MeasureAllNow(time(nullptr));
}

// Repainting makes the list ask GetValueByRow again, which looks up the current times. Rows and
// selection stay as they are.
void LocationFinderDlg::OnTimer(wxTimerEvent& WXUNUSED(event)) {
  // Round trips come in while the window is open.
  m_list->Refresh();
}
