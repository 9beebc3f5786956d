/*
 * Decides when the client's own window has to stand in for the tray icon, and feeds that window
 * while it is shown. News about the icon's kind or the desktop's hosts only updates m_kind or
 * m_hosts and restarts m_settle; when the timer fires, Settle sums up the state and lets m_policy
 * choose between showing, hiding and doing nothing. Raise takes a shorter way and asks the policy
 * at once. What the window displays comes through Update and the m_model callback.
 */
#include "ui/TrayStandIn.h"

#include <wx/notifmsg.h>
#include <wx/utils.h>

#include "base/KXLog.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "ui/TrayWindow.h"
#ifdef __WXGTK__
#include "ui/XEmbedTrayWatch.h"
#endif

TrayStandIn::TrayStandIn(KXAppContext& app, wxEvtHandler& commands, std::function<TrayMenuModel()> model,
                         bool statusNotifierHost)
    : m_app(app), m_commands(commands), m_model(std::move(model)) {
  m_hosts.statusNotifierHost = statusNotifierHost;
#ifdef __WXGTK__
  // The callback hears later changes only; the state at start is read below without HostsChanged,
  // as the constructor starts the timer itself.
  m_xembed = std::make_unique<XEmbedTrayWatch>([this](bool present) {
    m_hosts.xembedManager = present;
    HostsChanged();
  });
  m_hosts.xembedManager = m_xembed->ManagerPresent();
#else
  // The notification area of the Windows shell is always there; the icon
  // comes back by itself when the shell restarts.
  m_hosts.xembedManager = true;
#endif
  LogMessage("TRAY: at start a StatusNotifier host %s, an XEmbed tray manager %s\n",
             m_hosts.statusNotifierHost ? "answers" : "does not answer", m_hosts.xembedManager ? "is there" : "is not");
  m_settle.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Settle(); });
  // A panel started with the session may come a moment after the client.
  m_settle.StartOnce(kTrayPresenceSettleMs);
}

TrayStandIn::~TrayStandIn() {
  m_settle.Stop();
  if (m_window) {
    // Gone with the tray: no close to answer.
    m_window->Hide();
    // Destroy instead of delete: wx frees a top-level window only after the events still queued
    // for it.
    m_window->Destroy();
    m_window = nullptr;
  }
}

wxWindow* TrayStandIn::Window() const {
  return m_window;
}

bool TrayStandIn::IsMenuOpen() const {
  return m_window && m_window->IsMenuOpen();
}

void TrayStandIn::CancelMenu() {
  if (m_window)
    m_window->CancelMenu();
}

// m_kind begins as XEmbed, so a first report of XEmbed changes nothing here; the timer from the
// constructor still leads to Settle.
void TrayStandIn::ShownKind(TrayKind kind) {
  if (kind == m_kind)
    return;
  m_kind = kind;
  HostsChanged();
}

void TrayStandIn::StatusNotifierHost(bool hosted) {
  if (hosted == m_hosts.statusNotifierHost)
    return;
  m_hosts.statusNotifierHost = hosted;
  HostsChanged();
}

// Starting a running timer begins the wait anew, so a host that goes and returns within the delay
// ends in one Settle that sees only the last state.
void TrayStandIn::HostsChanged() {
  // Settled after a moment: an icon that moves to the other kind, or a
  // panel that restarts, is back by then.
  m_settle.StartOnce(kTrayPresenceSettleMs);
}

void TrayStandIn::Settle() {
  if (!m_app.IsRunning())
    return;
  const bool seen = IconSeen();
  switch (m_policy.IconSeen(seen)) {
  case TrayWindowPolicy::Step::Nothing:
    break;
  case TrayWindowPolicy::Step::Show:
    LogMessage("TRAY: no tray shows the icon: showing the window\n");
    ShowWindow();
    if (m_policy.TakeTrayAdvice()) {
      const wxString text =
          TrayAdviceFor(wxGetenv("XDG_CURRENT_DESKTOP")) == TrayAdvice::GnomeExtension
              ? wxString::Format(_("This desktop shows no tray icons, so %s shows its own window. For the tray icon, "
                                   "install and turn on the AppIndicator extension (Debian's package "
                                   "gnome-shell-extension-appindicator)."),
                                 KX_PRODUCT_NAME)
              : wxString::Format(_("This desktop shows no tray icons, so %s shows its own window. For the tray icon, "
                                   "add a notification area (system tray) to the desktop's panel."),
                                 KX_PRODUCT_NAME);
      LogMessage("TRAY: %s\n", static_cast<const char*>(text.utf8_str()));
      wxNotificationMessage notice(wxString::Format(_("%s has no tray icon"), KX_PRODUCT_NAME), text, nullptr,
                                   wxICON_INFORMATION);
      notice.Show(wxNotificationMessage::Timeout_Auto);
    }
    break;
  case TrayWindowPolicy::Step::Hide:
    LogMessage("TRAY: the tray shows the icon: the window goes\n");
    if (m_window)
      m_window->Hide();
    break;
  }
}

// The window is made on first use and then kept, hidden between showings. It is filled before
// Bring because Update and Sync pass over a hidden window, whose contents may be old by now.
void TrayStandIn::ShowWindow() {
  if (!m_window)
    m_window = new TrayWindow(m_commands, [this] { OnClosed(); });
  if (m_image.IsOk())
    m_window->ShowStatus(m_image, m_status);
  m_window->ShowMenu(m_model());
  m_window->Bring();
}

void TrayStandIn::OnClosed() {
  LogMessage("TRAY: the window was closed\n");
  if (!m_policy.Closed())
    return;
  wxNotificationMessage notice(
      wxString::Format(_("%s keeps running"), KX_PRODUCT_NAME),
      wxString::Format(_("Open %s again from the applications menu, or with \"sorvanevpnctl show\"."), KX_PRODUCT_NAME),
      nullptr, wxICON_INFORMATION);
  notice.Show(wxNotificationMessage::Timeout_Auto);
}

// Image and status are stored even while no window is shown, so that ShowWindow can start from the
// latest ones.
void TrayStandIn::Update(const wxIcon& image, const wxString& status) {
  m_image = image;
  m_status = status;
  if (m_window && m_window->IsShown() && m_app.IsRunning()) {
    m_window->ShowStatus(image, status);
    // The menu changes with the state: Connect becomes Disconnect at once.
    m_window->ShowMenu(m_model());
  }
}

// Cheap enough for each tick: ShowMenu returns early when the model shows the same as before.
void TrayStandIn::Sync() {
  if (m_window && m_window->IsShown() && m_app.IsRunning())
    m_window->ShowMenu(m_model());
}

bool TrayStandIn::Raise() {
  // No settling here: the user is waiting for an answer.
  if (m_policy.Raise() != TrayWindowPolicy::Step::Show)
    return false;
  LogMessage("TRAY: the window comes forward\n");
  ShowWindow();
  return true;
}
