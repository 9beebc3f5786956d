#include "ui/KXTrayIcon.h"

#include <gtk/gtk.h>
#include <wx/aboutdlg.h>
#include <wx/datetime.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/utils.h>

#include "app/KXIds.h"
#include "app/KXLog.h"
#include "app/KXMainApp.h"
#include "app/KXSettings.h"
#include "app/KXVersion.h"
#include "misc/KXIconFunctions.h"
#include "service/KXServiceUrls.h"
#include "ui/KXMainGUI.h"
#include "ui/KXOpenWeb.h"
#include "vpn/ConnectionState.h"
#include "vpn/KXTrayMenuModel.h"

// clang-format off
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
  EVT_MENU(ID_MENU_EXIT, CKXTrayIcon::OnExit)
  EVT_MENU_RANGE(ID_MENU_DISCONNECT, ID_MENU_LOCATIONS_LAST, CKXTrayIcon::OnLocation)
  EVT_MENU(ID_MENU_CONNECT, CKXTrayIcon::OnConnect)
  EVT_MENU(ID_MENU_CONNECTION_TEST, CKXTrayIcon::OnConnectionTest)
  EVT_MENU(ID_MENU_SUPPORT, CKXTrayIcon::OnSupport)
  EVT_MENU(ID_MENU_ABOUT, CKXTrayIcon::OnAbout)
  EVT_MENU_HIGHLIGHT(ID_MENU_TITLE, CKXTrayIcon::OnTitleHighlight)
wxEND_EVENT_TABLE()
    // clang-format on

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
  if (BringDialogForward())
    return nullptr;
  CKXMainApp& app = wxGetApp();
  CKXMainGUI* frame = app.GetMainFrame();
  TrayMenuInputs in;
  in.running = app.IsRunning();
  in.state = app.GetConnectionState();
  in.locationName = app.Connection().locationName;
  in.root = &app.Locations().tree.Root();
  in.maxRecent = ReadSettingLong(kxkey::MaxRecentConnections, 5);
  in.recentKeys = ReadSetting(kxkey::RecentConnectionsKey);
  in.frameEnabled = frame && frame->IsEnabled();
  const TrayMenuModel model = BuildTrayMenuModel(in);

  wxMenu* menu = m_menuBuilder.Build(model);
  if (model.rewriteRecent) {
    WriteSetting(kxkey::RecentConnectionsKey, model.recentKeys);
    FlushSettings();
  }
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

bool CKXTrayIcon::BringDialogForward() {
  CKXMainGUI* frame = wxGetApp().GetMainFrame();
  wxDialog* dialog = frame ? frame->GetLoginDialog() : nullptr;
  if (!dialog)
    return false;
  dialog->Centre(wxBOTH);
  dialog->SetWindowStyleFlag(dialog->GetWindowStyleFlag() | wxSTAY_ON_TOP);
  dialog->SetFocus();
  dialog->Raise();
  dialog->Show();
  dialog->RequestUserAttention(wxUSER_ATTENTION_INFO);
  dialog->SetWindowStyleFlag(dialog->GetWindowStyleFlag() & ~wxSTAY_ON_TOP);
  return true;
}

void CKXTrayIcon::OnBalloonClick() {
  if (!BringChildForward())
    PopupTrayMenu(true);
}

void CKXTrayIcon::OnLeftUp(wxTaskBarIconEvent& WXUNUSED(event)) {
  if (!BringChildForward())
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

void CKXTrayIcon::OnLocation(wxCommandEvent& event) {
  const int id = event.GetId();
  wxGetApp().ApplyProxySelection(id <= TAL_LastCountry ? id : id - ID_MENU_RECENT_OFFSET);
}

void CKXTrayIcon::OnConnect(wxCommandEvent& WXUNUSED(event)) {
  CKXMainGUI* frame = wxGetApp().GetMainFrame();
  if (!frame)
    return;
  if (frame->DoDefaultLogin(false, true, false) != 0) {
    LogMessage("Default auto-login failed, raising login dialog.\n");
    wxQueueEvent(frame->GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
  }
}

void CKXTrayIcon::OnConnectionTest(wxCommandEvent& WXUNUSED(event)) {
  OpenWebAddress(TestBaseUrl() + "/testconnection/");
}

void CKXTrayIcon::OnSupport(wxCommandEvent& WXUNUSED(event)) {
  OpenWebAddress(WebBaseUrl() + "/contact-us/");
}

void CKXTrayIcon::OnAbout(wxCommandEvent& WXUNUSED(event)) {
  wxAboutDialogInfo info;
  info.SetName(KX_PRODUCT_NAME);
  info.SetVersion(KX_VERSION_FULL);
  info.SetDescription(wxString(KX_PRODUCT_NAME) + _(" - a global VPN solution from ") + KX_COMPANY_NAME +
                      wxString::Format(_("\nBuilt on %s %s"), KX_BUILD_DATE, KX_BUILD_TIME));
  info.SetCopyright(wxString::Format(_("(C) 2008-%i ") + KX_COMPANY_NAME + _(". All rights reserved."),
                                     wxDateTime::GetCurrentYear()));
  info.SetWebSite(WebBaseUrl(), wxString());
  wxBitmap icon = LoadPngResource("TALCONNECTED");
  if (icon.IsOk()) {
    wxIcon image;
    image.CopyFromBitmap(wxBitmap(icon.ConvertToImage().Rescale(64, 64, wxIMAGE_QUALITY_HIGH)));
    info.SetIcon(image);
  } else {
    LogMessage("Failed to set image bitmap for about menu\n");
  }
  wxAboutBox(info, wxGetApp().GetMainFrame());
}

void CKXTrayIcon::OnTitleHighlight(wxMenuEvent& WXUNUSED(event)) {}
