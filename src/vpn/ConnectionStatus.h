#pragma once

#include <cstdint>
#include <ctime>

#include <wx/string.h>

#include "vpn/ConnectionState.h"

class TalCountry;

// What the tray should show for one of its two images.
struct TrayImageSpec {
  enum Kind {
    None,     // no image (the second image of a state that does not blink)
    Resource, // an icon resource ("TALDISCONNECTED", ...)
    Flag,     // the flag of the current location
  };
  Kind kind = None;
  wxString resource;    // Resource: its name
  wxString flagCode;    // Flag: the location's code, "UNKNOWN" when empty
  int disabledLook = 0; // Flag: 0 for the plain flag, else the brightness of the disabled look
  int size = 0;         // Flag: icon size in pixels, 0 for the bitmap's own size
  bool operator==(const TrayImageSpec&) const = default;
};

// The connection record and the status it presents. Every state change goes
// through Set(); its result says what the caller must show and log.
class ConnectionStatus {
public:
  struct Change {
    bool changed = false;
    bool imagesChanged = false;
    TrayImageSpec image;
    TrayImageSpec secondImage;
    wxString statusText;
    // The connection-time summary to log, empty when none.
    wxString connectionTimeLine;
  };

  // current: the location of the running or queued connection, whose flag
  // the tray shows; null for none.
  Change Set(ConnectionState newState, time_t now, const TalCountry* current = nullptr);

  ConnectionState State() const { return m_state; }
  // When the state last changed (0 before the first change).
  time_t StateSince() const { return m_stateSince; }
  const wxString& StatusText() const { return m_statusText; }
  // Brief: the text before its first "(", without trailing blanks.
  wxString GetStatusText(bool brief) const;
  // The summary line when a connection was being timed; stops the timing.
  wxString TakeConnectionTime(time_t now);

  // Which image the tray shows next: 0 the first, 1 the second. While the
  // second image is set, successive calls alternate.
  int NextTrayImage();
  bool Blinking() const { return m_secondImage.kind != TrayImageSpec::None; }
  const TrayImageSpec& Image() const { return m_image; }
  const TrayImageSpec& SecondImage() const { return m_secondImage; }

  // Clears the progress text and the one of the last change, so that the
  // next state counts as a change even with an empty text.
  void ClearProgress() {
    progressText.clear();
    m_lastProgressText.clear();
  }
  void ClearLastProgress() { m_lastProgressText.clear(); }

  // The record that other parts of the connection logic read and write.
  wxString progressText;
  wxString locationName = "???";
  bool connectedOnce = false;
  uint32_t retryCount = 0;
  // A tunnel that was up ended by itself and is being connected again: the
  // steps are not announced, only the end (connected again, or failed).
  bool reconnecting = false;
  time_t connectionStart = 0;
  // Why the last series of attempts ended without a tunnel; cleared once
  // connected.
  wxString lastError;
  // Connecting: the seconds until the next attempt starts (the pause after
  // an engine's unexpected end); 0 while an engine runs or none is due.
  int retryIn = 0;

private:
  static TrayImageSpec FlagImage(const TalCountry* current, int disabledLook, int size);

  ConnectionState m_state = Working;
  time_t m_stateSince = 0;
  wxString m_lastProgressText;
  int m_lastRetryIn = 0;
  wxString m_statusText;
  TrayImageSpec m_image;
  TrayImageSpec m_secondImage;
  bool m_blinkPhase = false;
};
