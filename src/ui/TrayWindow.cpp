/*
 * Shows the tray menu's contents as an ordinary frame: status on top, notices, a tree of
 * locations, and a row of buttons for the other actions. ShowMenu takes a whole model, skips it if
 * nothing visible changed, and otherwise rebuilds notices, tree and buttons from the layout,
 * carrying over opened regions, selection and focus. Picks from the tree, the buttons and their
 * popup menus meet in Send, which hands the menu id to m_commands as a menu event. A close the
 * frame may refuse only hides it.
 */
#include "ui/TrayWindow.h"

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif
#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/treectrl.h>
#include <wx/wrapsizer.h>

#include <algorithm>
#include <memory>

#include "base/KXIds.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/KXIconFunctions.h"
#include "vpn/TrayHostChoice.h"
#include "vpn/TrayPresence.h"

namespace {

// The image beside the status, at the size a panel shows it.
constexpr int kImageSize = 32;
// Ids of the buttons that open a submenu, above every menu id.
constexpr int kSubmenuButtonBase = 20000;

// A label as typed: menus and buttons take a single "&" as a shortcut's
// mark, the tree shows it.
wxString PlainLabel(const wxString& label) {
  // Labels carry a literal ampersand doubled: "A && B" becomes "A & B".
  wxString text = label;
  text.Replace("&&", "&");
  return text;
}

// Holds copies of the entry's values, since the layout they come from ends with ShowMenu while the
// tree item lives on. The tree owns this object and deletes it with its item.
class EntryData : public wxTreeItemData {
public:
  explicit EntryData(const TrayMenuEntry& entry) : id(entry.id), enabled(entry.enabled) {}
  int id;
  bool enabled;
};

// An invalid icon gives an invalid bitmap, which ShowStatus takes as a sign to keep the picture it
// has.
wxBitmap ImageAtSize(const wxIcon& icon) {
  if (!icon.IsOk())
    return wxBitmap();
  wxBitmap bitmap;
  bitmap.CopyFromIcon(icon);
  if (bitmap.GetWidth() == kImageSize && bitmap.GetHeight() == kImageSize)
    return bitmap;
  return wxBitmap(bitmap.ConvertToImage().Rescale(kImageSize, kImageSize, wxIMAGE_QUALITY_HIGH));
}

} // namespace

TrayWindow::TrayWindow(wxEvtHandler& commands, std::function<void()> closed)
    : wxFrame(nullptr, wxID_ANY, KX_PRODUCT_NAME, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL, "sorvanevpn-window"),
      m_commands(commands), m_closed(std::move(closed)) {
  SetIcon(GetTrayIconFromResource("TALICON", false));
  m_panel = new wxPanel(this);
  auto* column = new wxBoxSizer(wxVERTICAL);

  auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
  m_image = new wxStaticBitmap(m_panel, wxID_ANY, wxBitmap(kImageSize, kImageSize));
  statusRow->Add(m_image, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  // With no autoresize and an ellipsis at the end, a long status is cut to the row's width instead
  // of widening the label.
  m_status = new wxStaticText(m_panel, wxID_ANY, KX_PRODUCT_NAME, wxDefaultPosition, wxDefaultSize,
                              wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  m_status->SetFont(m_status->GetFont().Bold());
  statusRow->Add(m_status, 1, wxALIGN_CENTER_VERTICAL);
  column->Add(statusRow, 0, wxEXPAND | wxALL, 10);

  // Left empty here; ShowMenu fills it for each new model.
  m_notices = new wxBoxSizer(wxVERTICAL);
  column->Add(m_notices, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

  auto* label = new wxStaticText(m_panel, wxID_ANY, _("Choose a &location to connect to:"));
  column->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 10);
  m_tree = new wxTreeCtrl(m_panel, wxID_ANY, wxDefaultPosition, wxSize(-1, 240),
                          wxTR_HIDE_ROOT | wxTR_HAS_BUTTONS | wxTR_SINGLE | wxTR_NO_LINES | wxTR_LINES_AT_ROOT);
  column->Add(m_tree, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

  auto* choose = new wxBoxSizer(wxHORIZONTAL);
  m_connect = new wxButton(m_panel, wxID_ANY, _("&Connect"));
  m_connect->Disable();
  choose->Add(m_connect, 0);
  column->Add(choose, 0, wxLEFT | wxRIGHT | wxTOP, 10);

  column->Add(new wxStaticLine(m_panel), 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
  m_buttons = new wxWrapSizer(wxHORIZONTAL);
  column->Add(m_buttons, 0, wxEXPAND | wxALL, 6);
  m_panel->SetSizer(column);

  m_tree->Bind(wxEVT_TREE_ITEM_ACTIVATED, &TrayWindow::OnActivated, this);
  m_tree->Bind(wxEVT_TREE_SEL_CHANGED, &TrayWindow::OnSelected, this);
  // Handled at the button and not skipped, so this event does not climb on to the frame's
  // OnButton. An id of 0 means there is no location to send.
  m_connect->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (const int id = SelectedLocation())
      Send(id);
  });
  // Button events climb from the panel to the frame, so the buttons FillButtons makes later need
  // no binding of their own.
  Bind(wxEVT_BUTTON, &TrayWindow::OnButton, this);
  // The items of a submenu opened from a button.
  Bind(wxEVT_MENU, [this](wxCommandEvent& event) { Send(event.GetId()); });
  Bind(wxEVT_CLOSE_WINDOW, &TrayWindow::OnClose, this);
  Bind(wxEVT_CHAR_HOOK, &TrayWindow::OnCharHook, this);

  wxSize size = m_panel->GetBestSize();
  // Raises each dimension on its own: a best size of 300 by 500 becomes 440 by 500.
  size.IncTo(wxSize(440, 420));
  SetClientSize(size);
  SetMinClientSize(wxSize(320, 300));
  Centre();
}

void TrayWindow::ShowStatus(const wxIcon& image, const wxString& status) {
  const wxBitmap picture = ImageAtSize(image);
  if (picture.IsOk())
    m_image->SetBitmap(picture);
  if (m_status->GetLabel() != status) {
    m_status->SetLabel(status);
    m_status->SetToolTip(status);
  }
}

void TrayWindow::ShowMenu(const TrayMenuModel& model) {
  // m_modelShown makes the first call build the window even if its model shows the same as the
  // default m_model. Returning early leaves the tree and buttons untouched under the user's hands.
  if (m_modelShown && TrayMenuShowsSame(model, m_model))
    return;
  m_model = model;
  m_modelShown = true;
  const TrayWindowLayout layout = LayoutForWindow(model);
  m_panel->Freeze();
  m_notices->Clear(true);
  for (const TrayMenuEntry& notice : layout.notices) {
    auto* text = new wxStaticText(m_panel, wxID_ANY, PlainLabel(notice.label));
    text->SetFont(text->GetFont().Bold());
    m_notices->Add(text, 0, wxBOTTOM, 4);
  }
  FillTree(layout.locations);
  FillButtons(layout.actions);
  m_panel->Layout();
  m_panel->Thaw();
}

// Rebuilds the tree from scratch, so what the user did to it is read first and put back at the
// end: the selection by id, the opened regions by label, as submenu nodes carry no data.
void TrayWindow::FillTree(const std::vector<TrayMenuEntry>& entries) {
  const int selected = SelectedLocation();
  // Regions the user opened stay open, by their labels.
  std::vector<wxString> open;
  std::vector<wxTreeItemId> pending;
  if (m_tree->GetRootItem().IsOk())
    pending.push_back(m_tree->GetRootItem());
  // Goes down only through open nodes, so a region left open beneath a closed one is not
  // remembered.
  while (!pending.empty()) {
    const wxTreeItemId item = pending.back();
    pending.pop_back();
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(item, cookie); child.IsOk();
         child = m_tree->GetNextChild(item, cookie)) {
      if (m_tree->ItemHasChildren(child) && m_tree->IsExpanded(child)) {
        open.push_back(m_tree->GetItemText(child));
        pending.push_back(child);
      }
    }
  }
  // Must be read before the new root is added below: having no root marks the first fill.
  const bool first = !m_tree->GetRootItem().IsOk();

  m_tree->Freeze();
  m_tree->DeleteAllItems();
  const wxTreeItemId root = m_tree->AddRoot(wxString());
  wxTreeItemId reselect;
  const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
  struct Level {
    wxTreeItemId parent;
    const std::vector<TrayMenuEntry>* entries;
  };
  // Works level by level, with the list growing as it is walked. For Locations > Europe > Paris,
  // the root's round adds Locations, the next one Europe and the third Paris.
  std::vector<Level> levels{{root, &entries}};
  std::vector<wxTreeItemId> expand;
  for (size_t l = 0; l < levels.size(); ++l) {
    // A copy, not a reference: the push_back below may move the vector's elements.
    const Level level = levels[l];
    for (const TrayMenuEntry& entry : *level.entries) {
      if (entry.kind == TrayMenuEntry::Separator)
        continue;
      const wxTreeItemId item =
          m_tree->AppendItem(level.parent, PlainLabel(entry.label), -1, -1,
                             entry.kind == TrayMenuEntry::Submenu ? nullptr : new EntryData(entry));
      if (entry.kind == TrayMenuEntry::Submenu) {
        if (!entry.children.empty())
          levels.push_back({item, &entry.children});
        // The locations' own node opens at first; regions as the user left them.
        const bool wasOpen = std::find(open.begin(), open.end(), m_tree->GetItemText(item)) != open.end();
        // Only noted here, because this node's children are appended in a later round; the nodes
        // are expanded once the tree is complete.
        if (wasOpen || (first && level.parent == root))
          expand.push_back(item);
        continue;
      }
      if (entry.current)
        m_tree->SetItemBold(item);
      if (!entry.enabled)
        m_tree->SetItemTextColour(item, grey);
      // If an id occurs twice, the first item in this order gets the selection.
      if (entry.id == selected && !reselect.IsOk())
        reselect = item;
    }
  }
  for (const wxTreeItemId& item : expand)
    m_tree->Expand(item);
  if (reselect.IsOk()) {
    m_tree->SelectItem(reselect);
    // This also opens the nodes above the item where they are closed.
    m_tree->EnsureVisible(reselect);
  }
  m_tree->Thaw();
  // Worked out from the new tree, as the entry selected before may be gone or disabled now.
  m_connect->Enable(SelectedLocation() != 0);
}

void TrayWindow::FillButtons(const std::vector<TrayMenuEntry>& actions) {
  wxWindow* focused = FindFocus();
  // Focus is carried over by id, and only from a direct child of the panel.
  int focusedId = focused && focused->GetParent() == m_panel ? focused->GetId() : wxID_NONE;
  m_buttons->Clear(true);
  m_submenus.clear();
  int submenus = 0;
  for (const TrayMenuEntry& entry : actions) {
    wxButton* button = nullptr;
    if (entry.kind == TrayMenuEntry::Submenu) {
      // Numbered by position among the submenus: 20000, 20001 and so on.
      const int id = kSubmenuButtonBase + submenus++;
      TrayMenuModel submenu;
      submenu.items = entry.children;
      // The children are copied because OnButton builds the popup from them long after the layout
      // is gone.
      m_submenus[id] = std::move(submenu);
      button = new wxButton(m_panel, id, entry.label + wxString::FromUTF8(" ▾"));
    } else {
      // The button takes the menu id itself, so OnButton can send it on unchanged. Its label keeps
      // the ampersand marks, which buttons understand.
      button = new wxButton(m_panel, entry.id, entry.label);
      button->Enable(entry.enabled);
    }
    m_buttons->Add(button, 0, wxALL, 4);
    if (button->GetId() == focusedId) {
      button->SetFocus();
      focusedId = wxID_NONE;
    }
  }
}

void TrayWindow::OnButton(wxCommandEvent& event) {
  const int id = event.GetId();
  if (const auto submenu = m_submenus.find(id); submenu != m_submenus.end()) {
    wxWindow* button = FindWindow(id);
    // PopupMenu returns only once the menu has closed, so a set m_openMenu means one is still up.
    if (!button || m_openMenu)
      return;
    std::unique_ptr<wxMenu> menu(m_menus.Build(submenu->second));
    m_openMenu = menu.get();
    button->PopupMenu(menu.get(), 0, button->GetSize().y);
    // Cleared before the menu is deleted at the end of this block, so CancelMenu finds no dead
    // pointer.
    m_openMenu = nullptr;
    return;
  }
  if (id == m_connect->GetId()) {
    event.Skip();
    return;
  }
  Send(id);
}

void TrayWindow::Send(int id) {
  // As a pick in the tray menu: the same handler, the same path.
  wxCommandEvent command(wxEVT_MENU, id);
  // Runs the handler before returning.
  m_commands.ProcessEvent(command);
}

// Gives 0 when nothing is selected, when the item is a region (no data), and when the location is
// disabled. The cast holds because FillTree attaches EntryData or nothing.
int TrayWindow::SelectedLocation() const {
  const wxTreeItemId item = m_tree->GetSelection();
  if (!item.IsOk())
    return 0;
  const auto* data = static_cast<const EntryData*>(m_tree->GetItemData(item));
  return data && data->enabled ? data->id : 0;
}

void TrayWindow::OnSelected(wxTreeEvent& WXUNUSED(event)) {
  m_connect->Enable(SelectedLocation() != 0);
}

void TrayWindow::OnActivated(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (m_tree->ItemHasChildren(item)) {
    m_tree->Toggle(item);
    return;
  }
  // SelectedLocation reads the selection, so the activated item has to be selected first.
  m_tree->SelectItem(item);
  if (const int id = SelectedLocation())
    Send(id);
}

void TrayWindow::OnCharHook(wxKeyEvent& event) {
  if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers()) {
    // Goes through OnClose, just like the frame's close button.
    Close();
    return;
  }
  event.Skip();
}

void TrayWindow::Bring() {
  Show();
  if (IsIconized())
    Iconize(false);
  Raise();
  // Focus moves to the tree only if no control of the program has it, so a user's place in the
  // window is kept.
  if (!m_tree->HasFocus() && !FindFocus())
    m_tree->SetFocus();
}

// Only closes the popup; m_openMenu is cleared by OnButton when its PopupMenu call returns.
void TrayWindow::CancelMenu() {
#ifdef __WXGTK__
  if (m_openMenu && m_openMenu->m_menu)
    gtk_menu_popdown(GTK_MENU(m_openMenu->m_menu));
#else
  if (m_openMenu)
    ::EndMenu();
#endif
}

void TrayWindow::OnClose(wxCloseEvent& event) {
  if (!event.CanVeto()) {
    Destroy();
    return;
  }
  // Refusing the close and hiding keeps the tree and its opened regions for the next showing. The
  // window is already hidden when m_closed runs.
  event.Veto();
  Hide();
  if (m_closed)
    m_closed();
}
