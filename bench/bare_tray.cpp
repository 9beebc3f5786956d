// The floor the client's start-up and memory are measured against: a wxGTK
// program with nothing but a tray icon and a 1-second timer. It prints
// "bare tray up" to stdout once its icon is set, as the client logs its own
// start. bench/startup-bench and bench/menu-bench run it with the GL probe
// off (GDK_GL=disable), as the client runs itself.
#include <cstdio>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/dcmemory.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

namespace {

class BareTrayApp : public wxApp {
public:
  bool OnInit() override {
    // A plain square: no image decoder, the icon the least it can be.
    wxBitmap bitmap(24, 24);
    {
      wxMemoryDC dc(bitmap);
      dc.SetBackground(*wxBLUE_BRUSH);
      dc.Clear();
    }
    m_icon = new wxTaskBarIcon;
    m_icon->SetIcon(bitmap, "bare tray");
    m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ++m_ticks; });
    m_timer.Start(1000);
    printf("bare tray up\n");
    fflush(stdout);
    return true;
  }

  int OnExit() override {
    m_timer.Stop();
    m_icon->RemoveIcon();
    delete m_icon;
    return wxApp::OnExit();
  }

private:
  wxTaskBarIcon* m_icon = nullptr;
  wxTimer m_timer;
  unsigned long m_ticks = 0;
};

} // namespace

wxIMPLEMENT_APP(BareTrayApp);
