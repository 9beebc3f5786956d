#pragma once

#include <functional>

// Watches the X screen's tray manager: the owner of the selection
// "_NET_SYSTEM_TRAY_S<screen>" that embeds XEmbed icons. The X server says
// when the owner changes or goes (XFixes); nothing is polled. Without an X
// display (a Wayland session) there is never a manager. Main thread only.
class XEmbedTrayWatch {
public:
  // changed(present) runs whenever a manager takes the selection or its
  // owner goes.
  explicit XEmbedTrayWatch(std::function<void(bool)> changed);
  ~XEmbedTrayWatch();
  XEmbedTrayWatch(const XEmbedTrayWatch&) = delete;
  XEmbedTrayWatch& operator=(const XEmbedTrayWatch&) = delete;

  // Whether a manager owns the selection now (asks the X server).
  bool ManagerPresent() const;

private:
  static int OnEvent(void* xevent, void* event, void* self);

  std::function<void(bool)> m_changed;
  void* m_display = nullptr;
  unsigned long m_selection = 0;
  int m_fixesEventBase = -1;
  bool m_filtering = false;
};
