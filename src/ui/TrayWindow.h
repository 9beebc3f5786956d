#pragma once

#include <functional>
#include <map>
#include <vector>

#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/string.h>

#include "ui/TrayMenuBuilder.h"
#include "vpn/TrayMenuModel.h"

class wxButton;
class wxPanel;
class wxSizer;
class wxStaticBitmap;
class wxStaticText;
class wxTreeCtrl;
class wxTreeEvent;

// The client's own window where no tray shows its icon: the tray's image and
// status text, the locations as the tray menu has them, and the menu's
// commands as buttons. It shows the tray menu's model and sends its commands
// to the tray icon's handlers (as menu events), so the two never disagree.
// A close by the user hides it; closed() is told.
class TrayWindow : public wxFrame {
public:
  TrayWindow(wxEvtHandler& commands, std::function<void()> closed);

  void ShowStatus(const wxIcon& image, const wxString& status);
  // Made again only when what the menu shows has changed.
  void ShowMenu(const TrayMenuModel& model);
  // Shown, raised and given the focus.
  void Bring();
  // A submenu opened from a button runs its own loop until it closes.
  bool IsMenuOpen() const { return m_openMenu != nullptr; }
  void CancelMenu();

private:
  void OnClose(wxCloseEvent& event);
  void OnButton(wxCommandEvent& event);
  void OnActivated(wxTreeEvent& event);
  void OnSelected(wxTreeEvent& event);
  void OnCharHook(wxKeyEvent& event);
  void Send(int id);
  // The id of the location the tree's selection picks; 0 when none.
  int SelectedLocation() const;
  void FillTree(const std::vector<TrayMenuEntry>& entries);
  void FillButtons(const std::vector<TrayMenuEntry>& actions);

  wxEvtHandler& m_commands;
  std::function<void()> m_closed;
  wxPanel* m_panel = nullptr;
  wxStaticBitmap* m_image = nullptr;
  wxStaticText* m_status = nullptr;
  wxSizer* m_notices = nullptr;
  wxTreeCtrl* m_tree = nullptr;
  wxButton* m_connect = nullptr;
  wxSizer* m_buttons = nullptr;
  TrayMenuModel m_model;
  bool m_modelShown = false;
  // The submenus the buttons open, by the button's id.
  std::map<int, TrayMenuModel> m_submenus;
  TrayMenuBuilder m_menus;
  wxMenu* m_openMenu = nullptr;
};
