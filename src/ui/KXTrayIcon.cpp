#include "ui/KXTrayIcon.h"

#ifdef __WXGTK__
#include <gtk/gtk.h>
#include <malloc.h>
#endif
#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif
#include <wx/aboutdlg.h>
#include <wx/datetime.h>
#include <wx/dialog.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/utils.h>

#include "base/KXIds.h"
#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/KXIconFunctions.h"
#include "nettest/NetworkTestHost.h"
#include "nettest/RQItemizedProgress.h"
#include "platform/Folders.h"
#include "service/KXLocationList.h"
#include "service/ServiceUrls.h"
#include "ui/KXMainGUI.h"
#include "ui/KXPreferencesDlg.h"
#include "ui/KXShowMessage.h"
#include "ui/LocationFinderDlg.h"
#include "ui/OpenWeb.h"
#include "ui/TrayStandIn.h"
#ifdef __WXGTK__
#include "ui/StatusNotifierTray.h"
#endif
#include "vpn/ConnectionControl.h"
#include "vpn/ConnectionState.h"
#include "vpn/Favorites.h"
#include "vpn/LocationDirectory.h"
#include "vpn/TrayMenuModel.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CKXTrayIcon, wxTaskBarIcon)
  EVT_TASKBAR_LEFT_UP(CKXTrayIcon::OnLeftUp)
  EVT_TASKBAR_RIGHT_UP(CKXTrayIcon::OnRightUp)
#ifdef __WXGTK__
  // GTK reports a single click as a press only.
  EVT_TASKBAR_LEFT_DOWN(CKXTrayIcon::OnLeftUp)
  // GTK reports a right click as a press only. Left to the base class, the
  // press pops the menu up past PopupTrayMenu: a signal then neither sees
  // nor closes it, and the frame is destroyed under the menu's loop, which
  // never returns.
  EVT_TASKBAR_RIGHT_DOWN(CKXTrayIcon::OnRightUp)
#else
  // Windows follows the right button's release with a click event, on
  // which the base class would pop the menu up a second time.
  EVT_TASKBAR_CLICK(CKXTrayIcon::OnClickHandled)
  EVT_TASKBAR_BALLOON_CLICK(CKXTrayIcon::OnBalloonClicked)
#endif
  EVT_TASKBAR_LEFT_DCLICK(CKXTrayIcon::OnLeftDoubleClick)
  EVT_MENU(ID_MENU_EXIT, CKXTrayIcon::OnExit)
  EVT_MENU_RANGE(ID_MENU_DISCONNECT, ID_MENU_FAVORITES_LAST, CKXTrayIcon::OnLocation)
  EVT_MENU(ID_MENU_FIND_LOCATION, CKXTrayIcon::OnFindLocation)
  EVT_MENU(ID_MENU_FASTEST, CKXTrayIcon::OnFastest)
  EVT_MENU(ID_MENU_CONNECT, CKXTrayIcon::OnConnect)
  EVT_MENU(ID_MENU_CONNECTION_TEST, CKXTrayIcon::OnConnectionTest)
  EVT_MENU(ID_MENU_PREFERENCES, CKXTrayIcon::OnPreferences)
  EVT_MENU(ID_MENU_SUPPORT, CKXTrayIcon::OnSupport)
  EVT_MENU(ID_MENU_ABOUT, CKXTrayIcon::OnAbout)
  EVT_MENU(ID_MENU_NETWORK_TEST, CKXTrayIcon::OnNetworkTest)
  EVT_MENU(ID_MENU_ALLOW_TRAFFIC, CKXTrayIcon::OnAllowTraffic)
  EVT_MENU_HIGHLIGHT(ID_MENU_TITLE, CKXTrayIcon::OnTitleHighlight)
wxEND_EVENT_TABLE()
  // clang-format on

#ifdef __WXGTK__
CKXTrayIcon::CKXTrayIcon(KXAppContext& app, CKXMainGUI& frame)
    : m_app(app), m_frame(frame),
      m_hostChoice(wxGetenv("SORVANEVPN_TRAY"), StatusNotifierWatch::SessionBusConfigured()) {
  // Chosen now; RefreshStatus shows it. The watcher is heard even when the
  // kind is forced: whether anyone shows the icon depends on it.
  const bool hosted = StatusNotifierWatch::SessionBusConfigured() && StatusNotifierWatch::WatcherPresent();
  const TrayKind kind = m_hostChoice.Start(hosted);
  if (StatusNotifierWatch::SessionBusConfigured())
    m_watch = std::make_unique<StatusNotifierWatch>([this](bool present) { OnWatcherChanged(present); });
  ShowTrayKind(kind);
  m_standIn = std::make_unique<TrayStandIn>(m_app, *this, [this] { return CurrentMenuModel(); }, hosted);
  m_standIn->ShownKind(m_indicator ? TrayKind::StatusNotifier : TrayKind::XEmbed);
}
#else
// The notification area's icon is the only kind there is.
CKXTrayIcon::CKXTrayIcon(KXAppContext& app, CKXMainGUI& frame)
    : m_app(app), m_frame(frame),
      m_standIn(std::make_unique<TrayStandIn>(app, *this, [this] { return CurrentMenuModel(); }, false)) {}
#endif

CKXTrayIcon::~CKXTrayIcon() = default;

#ifdef __WXGTK__

void CKXTrayIcon::OnWatcherChanged(bool present) {
  m_standIn->StatusNotifierHost(present);
  if (!m_hostChoice.WatcherChanged(present))
    return;
  // Not under an open menu's loop: the menu closes, then the icon changes.
  CancelMenu();
  CallAfter([this] {
    ShowTrayKind(m_hostChoice.Current());
    m_lastStatus.clear();
    RefreshStatus(false, false);
  });
}

void CKXTrayIcon::ShowTrayKind(TrayKind kind) {
  ShowKind(kind);
  if (m_standIn)
    m_standIn->ShownKind(m_indicator ? TrayKind::StatusNotifier : TrayKind::XEmbed);
}

void CKXTrayIcon::ShowKind(TrayKind kind) {
  if (kind == TrayKind::XEmbed) {
    if (m_indicator)
      LogMessage("TRAY: showing the XEmbed icon\n");
    m_indicator.reset();
    return;
  }
  if (m_indicator)
    return;
  if (!StatusNotifierTray::Available()) {
    LogMessage("TRAY: showing the XEmbed icon\n");
    return;
  }
  const wxString folder = wxString::FromUTF8(platform::RuntimeFolder()) + "/tray";
  std::string error;
  if (platform::RuntimeFolder().empty() || !platform::MakePrivateFolder(folder.ToStdString(wxConvUTF8), &error)) {
    LogMessage("TRAY: no folder for the tray images (%s): showing the XEmbed icon\n", error.c_str());
    return;
  }
  RemoveIcon();
  m_indicator = std::make_unique<StatusNotifierTray>(folder);
  m_indicatorModel = TrayMenuModel();
  m_indicatorModel.shutdownTitle = "-";
  LogMessage("TRAY: showing the StatusNotifierItem\n");
}

bool CKXTrayIcon::IsShownInTray() {
  return m_indicator ? true : IsAvailable() && IsIconInstalled();
}
#else
bool CKXTrayIcon::IsShownInTray() {
  return IsAvailable() && IsIconInstalled();
}

void CKXTrayIcon::OnClickHandled(wxTaskBarIconEvent& WXUNUSED(event)) {}
#endif


bool CKXTrayIcon::RaiseWindow() {
  return m_standIn->Raise();
}

wxWindow* CKXTrayIcon::StandInWindow() const {
  return m_standIn ? m_standIn->Window() : nullptr;
}

void CKXTrayIcon::SyncIndicatorMenu() {
  m_standIn->Sync();
#ifdef __WXGTK__
  if (!m_indicator)
    return;
  TrayMenuModel model = CurrentMenuModel();
  if (m_indicator->Menu() && TrayMenuShowsSame(model, m_indicatorModel))
    return;
  std::unique_ptr<wxMenu> menu(m_menuBuilder.Build(model));
  // The items' activations go to this icon's handlers, as from the XEmbed
  // icon's menu; an item of a submenu reaches the handler of its own menu.
  std::vector<wxMenu*> menus{menu.get()};
  for (size_t i = 0; i < menus.size(); ++i) {
    menus[i]->Bind(wxEVT_MENU, [this](wxCommandEvent& event) { ProcessEvent(event); });
    for (wxMenuItem* item : menus[i]->GetMenuItems())
      if (item->GetSubMenu())
        menus.push_back(item->GetSubMenu());
  }
  m_indicator->SetMenu(std::move(menu));
  m_indicatorModel = std::move(model);
#endif
}

void CKXTrayIcon::RefreshStatus(bool showBalloon, bool blinking) {
  const ConnectionStatus& status = m_app.Connection().Status();
  const bool signingIn = m_frame.IsSigningIn();
  const wxString brief = signingIn ? wxString(_("Signing in…")) : status.GetStatusText(true);
  if (!blinking && brief == m_lastStatus)
    return;
  const wxIcon image = m_app.GetTrayImage();
  if (!image.IsOk()) {
    wxFAIL_MSG("invalid tray image");
    return;
  }
  wxBitmap bitmap;
  bitmap.CopyFromIcon(image);
  // "Signing in…" and "Retrying in 5 s…" are sentences of their own.
  const bool sentence = signingIn || (status.State() == Connecting && status.retryIn > 0);
  const wxString tooltip = wxString(KX_PRODUCT_NAME) + (sentence ? wxString(": ") : _(" is ")) + brief;
  const wxIcon trayIcon = GetTrayIconFromBitmap(bitmap, true);
  m_standIn->Update(image, tooltip);
  bool iconSet = true;
#ifdef __WXGTK__
  if (m_indicator) {
    wxBitmap picture;
    picture.CopyFromIcon(trayIcon);
    m_indicator->SetImage(picture, tooltip);
    m_indicator->SetTitle(tooltip);
    SyncIndicatorMenu();
  } else {
    iconSet = SetIcon(trayIcon, tooltip);
  }
#else
  iconSet = SetIcon(trayIcon, tooltip);
  // What the tooltip says, for those who can't hover over it.
  if (brief != m_lastStatus)
    LogMessage("TRAY: %s\n", static_cast<const char*>(tooltip.utf8_str()));
#endif
  if (showBalloon) {
    wxString text = status.State() == Connecting ? status.GetStatusText(false) : brief;
    const int flag = text.Lower().Contains("error") ? wxICON_ERROR : wxICON_INFORMATION;
    if (!text.empty())
      text[0] = wxToupper(text[0]);
#ifdef __WXMSW__
    // The notification area's own balloon, from this icon, with the
    // state's image.
    ShowBalloon(wxString(KX_PRODUCT_NAME) + _(" status"), text, 0, flag, wxBitmapBundle(bitmap));
    m_lastStatus = brief;
    return;
#endif
    // One status notification at a time, updated in place like the tray's
    // balloon: the steps of a connection replace each other instead of
    // piling up on the desktop.
    if (!m_balloon)
      m_balloon = std::make_unique<wxNotificationMessage>();
    m_balloon->SetTitle(wxString(KX_PRODUCT_NAME) + _(" status"));
    m_balloon->SetMessage(text);
    m_balloon->SetFlags(flag);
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
  // Built at each opening and deleted after it; a region's locations are
  // made only when the region is opened.
  return m_menuBuilder.Build(CurrentMenuModel(), TrayMenuBuilder::Submenus::FilledWhenShown);
}

TrayMenuModel CKXTrayIcon::CurrentMenuModel() {
  const ConnectionStatus& status = m_app.Connection().Status();
  TrayMenuInputs in;
  in.running = m_app.IsRunning();
  in.state = status.State();
  in.locationName = status.locationName;
  in.retryIn = status.retryIn;
  in.root = &m_app.Locations().tree.Root();
  in.maxRecent = ReadSettingLong(m_app.Settings(), kx::key::MaxRecentConnections, 5);
  in.recentKeys = ReadSetting(m_app.Settings(), kx::key::RecentConnectionsKey);
  in.frameEnabled = m_frame.IsEnabled();
  in.signingIn = m_frame.IsSigningIn();
  in.trafficBlocked = m_app.Connection().TrafficBlocked();
  in.blockLiftable = m_app.Connection().BlockLiftable();
  in.withPreferences = true;
  in.withNetworkTest = true;
  in.withFinder = true;
  in.favoriteKeys = ReadFavorites(m_app.Settings());
  in.fastest = m_app.Directory().RoundTrips().Fastest(*in.root, &in.fastestMs);
  TrayMenuModel model = BuildTrayMenuModel(in);
  if (model.rewriteRecent) {
    WriteSetting(m_app.Settings(), kx::key::RecentConnectionsKey, model.recentKeys);
    FlushSettings(m_app.Settings());
  }
  return model;
}

void CKXTrayIcon::PopupTrayMenu(bool WXUNUSED(atTaskbarCorner)) {
  // There is no taskbar window here: the menu opens at the mouse. The
  // StatusNotifierItem's host opens its menu itself.
#ifdef __WXGTK__
  if (m_indicator)
    return;
#endif
  if (m_openMenu)
    return;
  if (wxMenu* menu = CreatePopupMenu()) {
    m_openMenu = menu;
    PopupMenu(menu);
    m_openMenu = nullptr;
    delete menu;
#ifdef __WXGTK__
    // The menu of a long list leaves megabytes of freed widgets in the heap:
    // give them back to the system while the tray sits idle.
    malloc_trim(0);
#endif
  }
}

bool CKXTrayIcon::IsMenuOpen() const {
  return m_openMenu != nullptr || (m_standIn && m_standIn->IsMenuOpen());
}

void CKXTrayIcon::CancelMenu() {
  if (m_standIn)
    m_standIn->CancelMenu();
#ifdef __WXGTK__
  if (m_openMenu && m_openMenu->m_menu)
    gtk_menu_popdown(GTK_MENU(m_openMenu->m_menu));
#else
  // The menu's loop is the system's (TrackPopupMenu) on this thread.
  if (m_openMenu)
    ::EndMenu();
#endif
}

bool CKXTrayIcon::BringChildForward() {
  if (m_frame.GetChildren().empty())
    return false;
  wxWindow* newest = m_frame.GetChildren().GetLast()->GetData();
  if (newest && newest->IsEnabled()) {
    newest->SetFocus();
    newest->Show();
    newest->Raise();
  }
  return true;
}

bool CKXTrayIcon::BringDialogForward() {
  wxDialog* dialog = m_frame.GetLoginDialog();
  if (!dialog)
    dialog = m_preferences;
  if (!dialog)
    dialog = m_networkTest;
  if (!dialog)
    dialog = m_finder;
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

void CKXTrayIcon::OnBalloonClicked(wxTaskBarIconEvent& WXUNUSED(event)) {
  OnBalloonClick();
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
  if (m_frame.IsEnabled())
    m_frame.Close(true);
}

void CKXTrayIcon::OnLocation(wxCommandEvent& event) {
  const int id = event.GetId();
  const int location = LocationIdOfMenuItem(id);
  m_app.Connection().ApplyProxySelection(location ? location : id);
}

void CKXTrayIcon::OnFindLocation(wxCommandEvent& event) {
  if (!m_app.IsRunning() || BringDialogForward() || !IsLoggedIn(m_app.Connection().Status().State()))
    return;
  int chosen = 0;
  {
    OpenDialogScope open(m_app);
    LocationFinderDlg dialog(m_app.Locations().tree, m_app.Settings(), m_app.Directory(), &m_frame, event.GetString());
    m_finder = &dialog;
    const int result = dialog.ShowModal();
    m_finder = nullptr;
    if (result == wxID_OK)
      chosen = dialog.ChosenEventId();
  }
  if (chosen && m_app.IsRunning())
    m_app.Connection().ApplyProxySelection(chosen);
}

void CKXTrayIcon::OnFastest(wxCommandEvent& WXUNUSED(event)) {
  const TalCountry* fastest = m_app.Directory().RoundTrips().Fastest(m_app.Locations().tree.Root(), nullptr);
  if (fastest)
    m_app.Connection().ApplyProxySelection(fastest->eventId);
}

void CKXTrayIcon::OnConnect(wxCommandEvent& WXUNUSED(event)) {
  // After the menu's own loop: the sign-in runs the event loop while it
  // waits, and the menu must open again meanwhile.
  CallAfter(&CKXTrayIcon::RunConnect);
}

void CKXTrayIcon::RunConnect() {
  if (!m_app.IsRunning() || m_frame.IsSigningIn())
    return;
  if (m_frame.DoDefaultLogin(false, true, false) != LoginOk) {
    LogMessage("Default auto-login failed, raising login dialog.\n");
    wxQueueEvent(m_frame.GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
  }
}

void CKXTrayIcon::OnConnectionTest(wxCommandEvent& WXUNUSED(event)) {
  OpenWebAddress(TestBaseUrl() + "/testconnection/");
}

void CKXTrayIcon::OnPreferences(wxCommandEvent& WXUNUSED(event)) {
  // Once the menu's own loop has returned: a dialog run from inside it would
  // keep the menu counted as open for as long as the dialog is.
  CallAfter(&CKXTrayIcon::RunPreferences);
}

void CKXTrayIcon::RunPreferences() {
  if (BringDialogForward() || !m_app.IsRunning())
    return;
  auto* dialog = new KXPreferencesDlg(m_app, &m_frame, [this] { return m_frame.DoDefaultLogin(true, true, true); });
  m_preferences = dialog;
  const int result = dialog->ShowModal();
  m_preferences = nullptr;
  dialog->Destroy();
  if (result != kPreferencesLoggedOut || !m_app.IsRunning())
    return;
  LogMessage("The user logged out.\n");
  m_app.Connection().ApplyProxySelection(TAL_CountryBase);
  {
    wxLogNull quiet;
    wxRemoveFile(m_app.UserFolder() + kLocationCacheName);
  }
  m_app.Locations().tree.Clear();
  wxQueueEvent(m_frame.GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
}

void CKXTrayIcon::OnAllowTraffic(wxCommandEvent& WXUNUSED(event)) {
  // After the menu's own loop: the service is asked while the loop turns.
  CallAfter([this] {
    if (m_app.IsRunning())
      m_app.Connection().LiftHeldBlock();
  });
}

void CKXTrayIcon::OnNetworkTest(wxCommandEvent& WXUNUSED(event)) {
  // After the menu's own loop, as for the preferences.
  CallAfter([this] { RunNetworkTest(); });
}

bool CKXTrayIcon::StartNetworkTest(CRQItemizedProgress::Watcher watcher) {
  if (BringDialogForward() || !m_app.IsRunning())
    return false;
  CallAfter([this, watcher = std::move(watcher)] { RunNetworkTest(watcher); });
  return true;
}

void CKXTrayIcon::RunNetworkTest(CRQItemizedProgress::Watcher watcher) {
  auto notRun = [&watcher] {
    if (watcher.ended)
      watcher.ended(false, false);
  };
  if (BringDialogForward() || !m_app.IsRunning()) {
    notRun();
    return;
  }
  ConnectionControl& connection = m_app.Connection();
  const ConnectionState state = connection.Status().State();
  if (state == Connected || state == Connecting) {
    const wxString text =
        wxString::Format(_("There is an active connection to a %s VPN server. Press \"OK\" to disconnect form the VPN "
                           "and proceed with the network test, or \"Cancel\" to continue using the VPN connection."),
                         KX_COMPANY_NAME);
    if (ShowMessage(text, true, _("VPN connection is currently active"), wxOK | wxCANCEL | wxICON_INFORMATION,
                    &m_frame) != wxOK ||
        !m_app.IsRunning()) {
      notRun();
      return;
    }
    connection.DisconnectVPN(true, false);
  }

  NetworkTestHost host(connection, m_app.Locations(), m_app.Settings(), m_app.UserFolder());
  const NetworkTestInputs inputs =
      MakeNetworkTestInputs(m_app.Passwords(), m_app.InMemoryPassword(), m_app.UserFolder());
  auto tasks = BuildNetworkTestTasks(inputs, host);
  std::vector<CRQItemizedProgressTask*> list;
  for (const auto& task : tasks)
    list.push_back(task.get());

  int result = 0;
  wxString log;
  {
    OpenDialogScope open(m_app);
    auto* dialog = new CRQItemizedProgress(&m_frame, wxString::Format(_("%s Network Test"), KX_PRODUCT_NAME),
                                           _("Press \"Start\" to perform network tests and diagnose any connection "
                                             "problems"),
                                           list);
    m_networkTest = dialog;
    dialog->SetWatcher(std::move(watcher));
    result = dialog->ShowModal();
    m_networkTest = nullptr;
    log = dialog->GetLogText();
    dialog->Destroy();
  }
  host.StopLeftoverTrial();
  const wxString caption = wxString(KX_PRODUCT_NAME) + _(" message");
  const long style = wxOK | wxICON_INFORMATION;
  ShowMessage(wxString(result == -1 ? "Network test execution ERROR, log: " : "Network test execution OK, log: "),
              false, caption, style, &m_frame);
  ShowMessage(log, false, caption, style, &m_frame);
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
  wxAboutBox(info, &m_frame);
}

void CKXTrayIcon::OnTitleHighlight(wxMenuEvent& WXUNUSED(event)) {}
