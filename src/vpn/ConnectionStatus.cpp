/*
 * Turns the connection's state into what the tray shows and what goes to the log. Set() is where
 * the state moves: it reads the public record (progress text, location name, retry numbers),
 * chooses images and status text and returns them as a Change. The caller therefore fills in the
 * record first; a later write shows only with the next Set() that counts as a change.
 * NextTrayImage() then alternates between the two images for states that have a second one.
 */
#include "vpn/ConnectionStatus.h"

#include <wx/intl.h>

#include "base/KXVersion.h"
#include "base/Translate.h"
#include "service/TalLocation.h"

namespace {

TrayImageSpec ResourceImage(const char* name) {
  TrayImageSpec look;
  look.kind = TrayImageSpec::Resource;
  look.resource = name;
  return look;
}

} // namespace

TrayImageSpec ConnectionStatus::FlagImage(const TalCountry* current, int disabledLook, int size) {
  TrayImageSpec look;
  look.kind = TrayImageSpec::Flag;
  look.flagCode = current ? current->flag.Str() : wxString();
  if (look.flagCode.empty())
    look.flagCode = "UNKNOWN";
  look.disabledLook = disabledLook;
  look.size = size;
  return look;
}

wxString ConnectionStatus::TakeConnectionTime(time_t now) {
  if (connectionStart == 0)
    return wxString();
  // A clock set back gives 0 instead of a huge unsigned number. 125 seconds come out as 2 minutes
  // 5 seconds.
  unsigned long elapsed = now > connectionStart ? static_cast<unsigned long>(now - connectionStart) : 0;
  // Ends the timing, so that Disconnected after ShuttingDown does not log the same connection
  // twice.
  connectionStart = 0;
  return wxString::Format(_("Disconnected: total connection time %lu minutes %lu seconds"), elapsed / 60, elapsed % 60);
}

ConnectionStatus::Change ConnectionStatus::Set(ConnectionState newState, time_t now, const TalCountry* current) {
  Change change;
  if (newState != Connecting)
    retryIn = 0;
  // A new location name alone is no change; only these three are compared.
  if (newState == m_state && progressText == m_lastProgressText && retryIn == m_lastRetryIn)
    return change;
  const ConnectionState previous = m_state;
  if (newState != previous)
    m_stateSince = now;
  const TrayImageSpec oldImage = m_image, oldSecond = m_secondImage;
  switch (newState) {
  case Disconnected:
    m_image = ResourceImage("TALDISCONNECTED");
    m_secondImage = {};
    m_statusText = progressText.empty() ? _("Using local connection") : _("Disconnected (") + progressText + _(")");
    // Already part of the status text above; left in place, it would also appear in the next
    // state's text.
    progressText.clear();
    locationName = "Default";
    m_blinkPhase = false;
    change.connectionTimeLine = TakeConnectionTime(now);
    break;
  case Connected:
    m_image = FlagImage(current, 0, 0);
    m_secondImage = {};
    m_statusText = _("connected via ") + locationName;
    connectedOnce = true;
    lastError.clear();
    retryCount = 0;
    reconnecting = false;
    if (previous != Connected)
      connectionStart = now;
    m_blinkPhase = false;
    break;
  case Connecting:
    // Repeated calls while connecting, as the countdown runs, keep the images and the blink phase.
    if (previous != Connecting) {
      m_image = FlagImage(current, 127, 48);
      m_secondImage = FlagImage(current, 191, 48);
      m_blinkPhase = false;
    }
    if (retryIn > 0)
      m_statusText =
          wxString::Format(_("Retrying in %d s…"), retryIn) + _(" (") + _("connecting to ") + locationName + _(")");
    else
      m_statusText = _("connecting to ") + locationName;
    if (!progressText.empty())
      m_statusText += _(" (") + progressText + _(")");
    // With retryCount 1 the text says 2 retries left.
    if (retryCount != 0)
      m_statusText += wxString::Format(_(" (retries left: %li)"), 3L - static_cast<long>(retryCount));
    break;
  case WaitingForLogin:
    m_image = ResourceImage("TALNOPROXIES");
    m_secondImage = {};
    m_statusText = _("waiting for ") + KX_COMPANY_NAME + _(" login");
    locationName = "Default";
    m_blinkPhase = false;
    break;
  case ShuttingDown:
    m_image = ResourceImage("TALCONNECTING");
    m_secondImage = ResourceImage("TALDISCONNECTED");
    m_statusText = _("shutting down the previous VPN connection");
    locationName = "Default";
    m_blinkPhase = false;
    change.connectionTimeLine = TakeConnectionTime(now);
    break;
  default:
    m_statusText = _("working");
    break;
  }
  m_state = newState;
  m_lastProgressText = progressText;
  m_lastRetryIn = retryIn;
  change.changed = true;
  // Connected reports changed images even when both are the same as before.
  change.imagesChanged = !(oldImage == m_image) || !(oldSecond == m_secondImage) || newState == Connected;
  change.image = m_image;
  change.secondImage = m_secondImage;
  change.statusText = m_statusText;
  return change;
}

wxString ConnectionStatus::GetStatusText(bool brief) const {
  if (!brief)
    return m_statusText;
  wxString text = m_statusText.BeforeFirst('(');
  text.Trim(true);
  return text;
}

int ConnectionStatus::NextTrayImage() {
  if (!Blinking())
    return 0;
  bool wasSet = m_blinkPhase;
  m_blinkPhase = !m_blinkPhase;
  return wasSet ? 1 : 0;
}
