/*
 * Tells its owner when a tray manager appears on the default X screen or goes away. The
 * constructor turns the screen number into a selection atom, asks XFixes for owner events and
 * hooks a filter into GDK's event stream; OnEvent picks out the matching events and passes a bool
 * to the callback. ManagerPresent does not depend on the filter, so it still answers where XFixes
 * is missing.
 */
#include "ui/XEmbedTrayWatch.h"

#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "base/KXLog.h"

XEmbedTrayWatch::XEmbedTrayWatch(std::function<void(bool)> changed) : m_changed(std::move(changed)) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  m_display = x;
  m_selection = XInternAtom(x, name.c_str(), False);
  int errorBase = 0;
  if (!XFixesQueryExtension(x, &m_fixesEventBase, &errorBase)) {
    // Then only the state at start is known.
    m_fixesEventBase = -1;
    LogMessage("TRAY: the X server can't tell when the tray manager changes\n");
    return;
  }
  XFixesSelectSelectionInput(x, DefaultRootWindow(x), m_selection,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // A null window makes this a filter for all of GDK's events, so OnEvent sees unrelated ones too
  // and must let them through.
  gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&XEmbedTrayWatch::OnEvent), this);
  m_filtering = true;
}

XEmbedTrayWatch::~XEmbedTrayWatch() {
  if (m_filtering) {
    gdk_window_remove_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&XEmbedTrayWatch::OnEvent), this);
    auto* x = static_cast<Display*>(m_display);
    XFixesSelectSelectionInput(x, DefaultRootWindow(x), m_selection, 0);
  }
}

bool XEmbedTrayWatch::ManagerPresent() const {
  if (!m_display)
    return false;
  return XGetSelectionOwner(static_cast<Display*>(m_display), m_selection) != None;
}

int XEmbedTrayWatch::OnEvent(void* xevent, void*, void* self) {
  auto* watch = static_cast<XEmbedTrayWatch*>(self);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != watch->m_fixesEventBase + XFixesSelectionNotify)
    return GDK_FILTER_CONTINUE;
  const auto* notify = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
  if (notify->selection != watch->m_selection)
    return GDK_FILTER_CONTINUE;
  // A destroyed owner window or a closed client counts as gone whatever owner the event carries; a
  // new owner of None does too.
  const bool present = notify->subtype == XFixesSetSelectionOwnerNotify && notify->owner != None;
  watch->m_changed(present);
  // The toolkit makes its own owner-change event of it for anyone who asked.
  return GDK_FILTER_CONTINUE;
}
