#include "app/LayoutCheck.h"

#include <string>
#include <vector>

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/eventfilter.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>
#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include "base/KXLog.h"

namespace {

bool HasText(const wxWindow* window) {
  return wxDynamicCast(window, wxStaticText) || wxDynamicCast(window, wxCheckBox) ||
         wxDynamicCast(window, wxRadioButton) || wxDynamicCast(window, wxButton) || wxDynamicCast(window, wxChoice) ||
         wxDynamicCast(window, wxRadioBox) || wxDynamicCast(window, wxStaticBox);
}

std::string Describe(const wxWindow* window) {
  wxString text = window->GetLabel();
  if (const auto* choice = wxDynamicCast(window, wxChoice))
    text = choice->GetStringSelection();
  text.Replace("\n", "\\n");
  return std::string(wxString(window->GetClassInfo()->GetClassName()).utf8_str()) + " \"" +
         std::string(text.utf8_str()) + "\"";
}

// Whether the desktop shows window: a collapsed pane's controls are hidden
// by the toolkit, not by the framework.
bool OnScreen(const wxWindow* window) {
#ifdef __WXGTK__
  GtkWidget* widget = window->GetHandle();
  return widget && gtk_widget_get_mapped(widget);
#else
  return window->IsShownOnScreen();
#endif
}

// The shown controls with a text under window (not those of other top-level
// windows), each that lacks room described in faults.
struct Findings {
  int count = 0;
  // The control that reaches furthest right in the window: what sets its width.
  const wxWindow* widest = nullptr;
  int right = 0;
  std::vector<std::string> faults;
};

void Inspect(const wxWindow* top, const wxWindow* window, Findings& found) {
  // A collapsed pane has no room at all: nothing in it is on the screen.
  const wxSize room = window->GetClientSize();
  if (room.x <= 0 || room.y <= 0)
    return;
  for (const wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel() || !OnScreen(child))
      continue;
    if (HasText(child)) {
      ++found.count;
      const int right = child->ClientToScreen(wxPoint(child->GetSize().x, 0)).x - top->GetScreenPosition().x;
      if (right > found.right) {
        found.right = right;
        found.widest = child;
      }
      const wxSize size = child->GetSize();
      const wxSize best = child->GetBestSize();
      const wxRect rect = child->GetRect();
      if (size.x < best.x || size.y < best.y) {
        found.faults.push_back("clipped: " + Describe(child) + " " + std::to_string(size.x) + "x" +
                               std::to_string(size.y) + " of " + std::to_string(best.x) + "x" + std::to_string(best.y));
      } else if (rect.x < 0 || rect.y < 0 || rect.GetRight() >= room.x || rect.GetBottom() >= room.y) {
        found.faults.push_back("outside: " + Describe(child) + " at " + std::to_string(rect.x) + "," +
                               std::to_string(rect.y) + " " + std::to_string(size.x) + "x" + std::to_string(size.y) +
                               " in " + std::to_string(room.x) + "x" + std::to_string(room.y));
      }
    }
    Inspect(top, child, found);
  }
}

void Check(const wxWindow* top) {
  Findings found;
  Inspect(top, top, found);
  const std::string title(top->GetLabel().utf8_str());
  const wxSize size = top->GetSize();
  if (found.faults.empty()) {
    const std::string widest = found.widest ? Describe(found.widest) : std::string("none");
    LogMessage("Layout check: \"%s\": %d controls fit in %dx%d (reaching furthest: %s)\n", title.c_str(), found.count,
               size.x, size.y, widest.c_str());
  }
  for (const std::string& fault : found.faults)
    LogMessage("Layout check: \"%s\": %s\n", title.c_str(), fault.c_str());
}

// Looks at a window a moment after it was shown or turned a page: the
// desktop sizes a new window after it is mapped.
class LayoutFilter : public wxEventFilter {
public:
  LayoutFilter() {
    m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { CheckPending(); });
    wxEvtHandler::AddFilter(this);
  }

  int FilterEvent(wxEvent& event) override {
    const wxEventType type = event.GetEventType();
    auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
    if (!window)
      return Event_Skip;
    if (type == wxEVT_SHOW && static_cast<wxShowEvent&>(event).IsShown() && window->IsTopLevel())
      Schedule(window);
    else if (type == wxEVT_BOOKCTRL_PAGE_CHANGED)
      Schedule(wxGetTopLevelParent(window));
    return Event_Skip;
  }

private:
  void Schedule(wxWindow* top) {
    if (!top)
      return;
    for (const wxWeakRef<wxWindow>& pending : m_pending) {
      if (pending.get() == top)
        return;
    }
    m_pending.emplace_back(top);
    m_timer.StartOnce(400);
  }

  void CheckPending() {
    std::vector<wxWeakRef<wxWindow>> pending;
    pending.swap(m_pending);
    for (const wxWeakRef<wxWindow>& window : pending) {
      if (window && window->IsShown())
        Check(window.get());
    }
  }

  wxTimer m_timer;
  std::vector<wxWeakRef<wxWindow>> m_pending;
};

} // namespace

void ArmLayoutCheck() {
  // Lives as long as the program: filters are not owned by the framework.
  static LayoutFilter* filter = new LayoutFilter;
  (void)filter;
}
