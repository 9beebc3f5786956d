#pragma once

#include <map>
#include <memory>

#include <vector>

#include <wx/bitmap.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>

struct TrayMenuEntry;

// The notification-area icon: its image and tooltip show the connection
// state, its balloon (a desktop notification) announces changes.
class CKXTrayIcon : public wxTaskBarIcon {
public:
  CKXTrayIcon();

  void RefreshStatus(bool showBalloon, bool blinking);
  void PopupTrayMenu(bool atTaskbarCorner);
  // What a click on the balloon does: the menu, or the open dialog forward.
  void OnBalloonClick();
  const wxString& LastTooltipStatus() const { return m_lastStatus; }
  bool IsMenuOpen() const { return m_openMenu != nullptr; }
  // Closes an open menu; its loop returns soon after.
  void CancelMenu();

protected:
  wxMenu* CreatePopupMenu() override;

private:
  void OnLeftUp(wxTaskBarIconEvent& event);
  void OnRightUp(wxTaskBarIconEvent& event);
  void OnLeftDoubleClick(wxTaskBarIconEvent& event);
  void OnExit(wxCommandEvent& event);
  void OnLocation(wxCommandEvent& event);
  void OnConnect(wxCommandEvent& event);
  void OnConnectionTest(wxCommandEvent& event);
  void OnSupport(wxCommandEvent& event);
  void OnAbout(wxCommandEvent& event);
  void OnTitleHighlight(wxMenuEvent& event);
  bool BringChildForward();
  void AppendEntries(wxMenu* menu, const std::vector<TrayMenuEntry>& entries);
  wxMenuItem* MakeItem(wxMenu* menu, const TrayMenuEntry& entry);
  const wxBitmap& FlagBitmap(const wxString& resource);
  const wxBitmap& TitleImage();

  wxString m_lastStatus;
  wxMenu* m_openMenu = nullptr;
  std::unique_ptr<wxNotificationMessage> m_balloon;
  wxBitmap m_titleImage;
  // Flags at menu size, made once per image.
  std::map<wxString, wxBitmap> m_flags;

  wxDECLARE_EVENT_TABLE();
};
