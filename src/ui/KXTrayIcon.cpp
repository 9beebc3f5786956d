#include "ui/KXTrayIcon.h"

#include <gtk/gtk.h>
#include <wx/menu.h>

#include "app/KXIds.h"
#include "app/KXLog.h"
#include "app/KXMainApp.h"
#include "app/KXVersion.h"
#include "misc/KXIconFunctions.h"
#include "ui/KXMainGUI.h"
#include "vpn/ConnectionState.h"

wxBEGIN_EVENT_TABLE(CKXTrayIcon, wxTaskBarIcon)
  EVT_TASKBAR_LEFT_UP(CKXTrayIcon::OnLeftUp)
  // GTK reports a single click as a press only.
  EVT_TASKBAR_LEFT_DOWN(CKXTrayIcon::OnLeftUp)
  EVT_TASKBAR_RIGHT_UP(CKXTrayIcon::OnRightUp)
  // GTK reports a right click as a press only. Left to the base class, the
  // press pops the menu up past PopupTrayMenu: a signal then neither sees
  // nor closes it, and the frame is destroyed under the menu's loop, which
  // never returns.
  EVT_TASKBAR_RIGHT_DOWN(CKXTrayIcon::OnRightUp)
  EVT_TASKBAR_LEFT_DCLICK(CKXTrayIcon::OnLeftDoubleClick)
  EVT_MENU(ID_TRAY_EXIT, CKXTrayIcon::OnExit)
wxEND_EVENT_TABLE()

CKXTrayIcon::CKXTrayIcon() = default;

void CKXTrayIcon::RefreshStatus(bool showBalloon, bool blinking) {
  CKXMainApp& app = wxGetApp();
  const wxString brief = app.GetStatusText(true);
  if (!blinking && brief == m_lastStatus)
    return;
  const wxIcon image = app.GetTrayImage();
  if (!image.IsOk()) {
    wxFAIL_MSG("invalid tray image");
    return;
  }
  wxBitmap bitmap;
  bitmap.CopyFromIcon(image);
  const wxString tooltip = wxString(KX_PRODUCT_NAME) + _(" is ") + brief;
  const bool iconSet = SetIcon(GetTrayIconFromBitmap(bitmap, true), tooltip);
  if (showBalloon) {
    wxString text = app.GetConnectionState() == Connecting ? app.GetStatusText(false) : brief;
    const int flag = text.Lower().Contains("error") ? wxICON_ERROR : wxICON_INFORMATION;
    if (!text.empty())
      text[0] = wxToupper(text[0]);
    m_balloon = std::make_unique<wxNotificationMessage>(wxString(KX_PRODUCT_NAME) + _(" status"), text, nullptr, flag);
    m_balloon->SetIcon(image);
    m_balloon->Show(wxNotificationMessage::Timeout_Auto);
  } else {
    wxASSERT_MSG(iconSet, "SetIcon failed");
  }
  m_lastStatus = brief;
}

wxMenu* CKXTrayIcon::CreatePopupMenu() {
  if (BringChildForward())
    return nullptr;
  auto* menu = new wxMenu;
  if (!wxGetApp().IsRunning()) {
    menu->SetTitle(_("The application is shutting down. Please wait..."));
    return menu;
  }
  const wxString title = wxString(KX_PRODUCT_NAME) + _(" is ") + wxGetApp().GetStatusText(true);
  wxMenuItem* titleItem = new wxMenuItem(menu, ID_TRAY_TITLE, title, title);
  menu->Append(titleItem);
  menu->Enable(ID_TRAY_TITLE, false);
  menu->AppendSeparator();
  menu->Append(ID_TRAY_EXIT, _("Exit"));
  CKXMainGUI* frame = wxGetApp().GetMainFrame();
  menu->Enable(ID_TRAY_EXIT, frame && frame->IsEnabled());
  return menu;
}

void CKXTrayIcon::PopupTrayMenu(bool WXUNUSED(atTaskbarCorner)) {
  // There is no taskbar window here: the menu opens at the mouse.
  if (m_openMenu)
    return;
  if (wxMenu* menu = CreatePopupMenu()) {
    m_openMenu = menu;
    PopupMenu(menu);
    m_openMenu = nullptr;
    delete menu;
  }
}

void CKXTrayIcon::CancelMenu() {
  if (m_openMenu && m_openMenu->m_menu)
    gtk_menu_popdown(GTK_MENU(m_openMenu->m_menu));
}

bool CKXTrayIcon::BringChildForward() {
  CKXMainGUI* frame = wxGetApp().GetMainFrame();
  if (!frame || frame->GetChildren().empty())
    return false;
  wxWindow* newest = frame->GetChildren().GetLast()->GetData();
  if (newest && newest->IsEnabled()) {
    newest->SetFocus();
    newest->Show();
    newest->Raise();
  }
  return true;
}

void CKXTrayIcon::OnBalloonClick() {
  PopupTrayMenu(true);
}

void CKXTrayIcon::OnLeftUp(wxTaskBarIconEvent& WXUNUSED(event)) {
  PopupTrayMenu(false);
}

void CKXTrayIcon::OnRightUp(wxTaskBarIconEvent& WXUNUSED(event)) {
  PopupTrayMenu(false);
}

void CKXTrayIcon::OnLeftDoubleClick(wxTaskBarIconEvent& WXUNUSED(event)) {
  if (!BringChildForward())
    RefreshStatus(true, false);
}

void CKXTrayIcon::OnExit(wxCommandEvent& WXUNUSED(event)) {
  CKXMainGUI* frame = wxGetApp().GetMainFrame();
  if (frame && frame->IsEnabled())
    frame->Close(true);
}
