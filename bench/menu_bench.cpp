// Builds the tray menu for a long location list with the client's own code
// (the model, then the GTK menu with its flags) and prints how long it takes:
// the process's first build, builds with an empty flag cache and builds that
// reuse the cache as the tray icon does. The popup menu fills a submenu when
// it is first shown, as the tray icon's does; builds with every submenu
// filled (the StatusNotifierItem's menu) are timed too. As in the client, a
// hidden main window is made before the first menu. With --popup it also pops menus up
// on the display and times until the menu, the "Locations" submenu and the
// largest region's submenu are drawn. Needs a display (bench/menu-bench
// starts one).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/ffile.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/utils.h>

#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "ui/DesktopStyle.h"
#include "ui/TrayMenuBuilder.h"
#include "vpn/ConnectionState.h"
#include "vpn/TrayMenuModel.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double median, min, max;
};

Stats Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

void PrintStats(const char* what, const std::vector<double>& values) {
  const Stats s = Summarise(values);
  printf("  %-34s median %8.2f ms  (min %.2f, max %.2f, %zu runs)\n", what, s.median, s.min, s.max, values.size());
}

size_t CountCountries(const TalRegion& region) {
  size_t n = region.countries.size();
  for (const auto& sub : region.subRegions)
    n += CountCountries(*sub);
  return n;
}

size_t CountItems(const std::vector<TrayMenuEntry>& entries) {
  size_t n = entries.size();
  for (const auto& entry : entries)
    n += CountItems(entry.children);
  return n;
}

const TalCountry* NthCountry(const TalRegion& region, size_t& n) {
  for (const auto& sub : region.subRegions)
    if (const TalCountry* found = NthCountry(*sub, n))
      return found;
  for (const auto& country : region.countries)
    if (n-- == 0)
      return country.get();
  return nullptr;
}

wxMenuItem* FindSubmenuItem(wxMenu* menu, const wxString& label) {
  for (wxMenuItem* item : menu->GetMenuItems())
    if (item->IsSubMenu() && item->GetItemLabelText() == label)
      return item;
  return nullptr;
}

// The label of the submenu with the most entries of its own.
wxString LargestSubmenu(const std::vector<TrayMenuEntry>& entries) {
  const TrayMenuEntry* largest = nullptr;
  for (const TrayMenuEntry& entry : entries)
    if (entry.kind == TrayMenuEntry::Submenu && (!largest || entry.children.size() > largest->children.size()))
      largest = &entry;
  return largest ? largest->label : wxString();
}

const TrayMenuEntry* FindSubmenuEntry(const std::vector<TrayMenuEntry>& entries, const wxString& label) {
  for (const TrayMenuEntry& entry : entries)
    if (entry.kind == TrayMenuEntry::Submenu && entry.label == label)
      return &entry;
  return nullptr;
}

// One popup of a menu, driven from inside the popup's own loop: each step
// waits for the previous menu's first drawing, then opens the next submenu;
// the last closes the menu.
class PopupRun {
public:
  // path: the submenu items to open in turn; then the submenu labelled last
  // in the last of them, looked up once that one was shown.
  PopupRun(wxMenu* menu, std::vector<wxMenuItem*> path, wxString last)
      : m_menu(menu), m_path(std::move(path)), m_last(std::move(last)) {}

  wxMenu* LastSubmenu() const { return m_path.back()->GetSubMenu(); }

  // Times in ms from the request to the first drawing: the menu, then each
  // submenu of the path; the last value is the whole popup until it closed.
  // Empty when a step never drew.
  std::vector<double> Run(wxWindow* window) {
    m_times.clear();
    m_step = 0;
    WatchDraw(m_menu->m_menu);
    m_timeout = g_timeout_add(10000, &PopupRun::OnTimeout, this);
    m_popupStart = m_start = Clock::now();
    window->PopupMenu(m_menu, 5, 5);
    const double whole = MsSince(m_popupStart);
    if (m_timeout)
      g_source_remove(m_timeout);
    if (m_times.size() != m_path.size() + 1 || !m_foundLast)
      return {};
    m_times.push_back(whole);
    return m_times;
  }

private:
  void WatchDraw(GtkWidget* widget) {
    m_handler = g_signal_connect_after(widget, "draw", G_CALLBACK(&PopupRun::OnDraw), this);
    m_watched = widget;
  }

  static gboolean OnDraw(GtkWidget* widget, cairo_t*, gpointer data) {
    auto* self = static_cast<PopupRun*>(data);
    if (widget != self->m_watched)
      return FALSE;
    self->m_times.push_back(MsSince(self->m_start));
    g_signal_handler_disconnect(widget, self->m_handler);
    self->m_watched = nullptr;
    // Leave the drawing handler before the next menu opens.
    g_idle_add(&PopupRun::NextStep, self);
    return FALSE;
  }

  static gboolean NextStep(gpointer data) {
    auto* self = static_cast<PopupRun*>(data);
    if (self->m_step == self->m_path.size() && !self->m_foundLast) {
      self->m_foundLast = true;
      wxMenuItem* last = FindSubmenuItem(self->LastSubmenu(), self->m_last);
      if (!last) {
        fprintf(stderr, "menu_bench: no submenu \"%s\"\n", static_cast<const char*>(self->m_last.utf8_str()));
        gtk_menu_popdown(GTK_MENU(self->m_menu->m_menu));
        return G_SOURCE_REMOVE;
      }
      self->m_path.push_back(last);
    }
    if (self->m_step < self->m_path.size()) {
      wxMenuItem* item = self->m_path[self->m_step++];
      GtkWidget* widget = item->GetMenuItem();
      self->WatchDraw(item->GetSubMenu()->m_menu);
      self->m_start = Clock::now();
      // As the keyboard does it: select the item and open its submenu at once.
      gtk_menu_shell_select_item(GTK_MENU_SHELL(gtk_widget_get_parent(widget)), widget);
      g_signal_emit_by_name(widget, "activate-item");
    } else {
      gtk_menu_popdown(GTK_MENU(self->m_menu->m_menu));
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean OnTimeout(gpointer data) {
    auto* self = static_cast<PopupRun*>(data);
    self->m_timeout = 0;
    fprintf(stderr, "menu_bench: a menu was not drawn within 10 s\n");
    gtk_menu_popdown(GTK_MENU(self->m_menu->m_menu));
    return G_SOURCE_REMOVE;
  }

  wxMenu* m_menu;
  std::vector<wxMenuItem*> m_path;
  wxString m_last;
  bool m_foundLast = false;
  std::vector<double> m_times;
  size_t m_step = 0;
  GtkWidget* m_watched = nullptr;
  gulong m_handler = 0;
  guint m_timeout = 0;
  Clock::time_point m_start;
  Clock::time_point m_popupStart;
};

// GTK warns at every popup that no click led to it: here none does.
GLogWriterOutput QuietWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  for (gsize i = 0; i < count; ++i)
    if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0 &&
        strstr(static_cast<const char*>(fields[i].value), "no trigger event for menu popup"))
      return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, count, data);
}

class MenuBenchApp : public wxApp {
public:
  bool OnInit() override {
    wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& cond, const wxString&) {
      fprintf(stderr, "menu_bench: assertion %s at %s:%d\n", static_cast<const char*>(cond.utf8_str()),
              static_cast<const char*>(file.utf8_str()), line);
    });
    if (!wxApp::OnInit())
      return false;
    wxImage::AddHandler(new wxPNGHandler);
    g_log_set_writer_func(QuietWriter, nullptr, nullptr);
    CallAfter([this] {
      m_status = Run();
      ExitMainLoop();
    });
    return true;
  }

  int OnRun() override {
    wxApp::OnRun();
    return m_status;
  }

  void OnInitCmdLine(wxCmdLineParser& parser) override {
    parser.AddOption("", "list", "the location list document (XML)", wxCMD_LINE_VAL_STRING,
                     wxCMD_LINE_OPTION_MANDATORY);
    parser.AddOption("", "runs", "builds to time after the first (default 20)", wxCMD_LINE_VAL_NUMBER);
    parser.AddOption("", "popups", "menus to pop up on the display (default 0)", wxCMD_LINE_VAL_NUMBER);
  }

  bool OnCmdLineParsed(wxCmdLineParser& parser) override {
    parser.Found("list", &m_listPath);
    parser.Found("runs", &m_runs);
    parser.Found("popups", &m_popups);
    return m_runs >= 1 && m_popups >= 0;
  }

private:
  int Run() {
    wxString text;
    wxFFile file(m_listPath, "rb");
    if (!file.IsOpened() || !file.ReadAll(&text, wxConvUTF8)) {
      fprintf(stderr, "menu_bench: cannot read %s\n", static_cast<const char*>(m_listPath.utf8_str()));
      return 1;
    }
    int counter = TAL_CountryBase;
    TalLocationTree tree;
    if (!tree.Replace(ParseLocationDocument(text, counter))) {
      fprintf(stderr, "menu_bench: %s is not a location list\n", static_cast<const char*>(m_listPath.utf8_str()));
      return 1;
    }
    const TalRegion& root = tree.Root();
    const size_t countries = CountCountries(root);

    // Connected to a country in the middle, five recent locations: every kind
    // of location item is in the menu.
    TrayMenuInputs in;
    in.state = Connected;
    size_t middle = countries / 2;
    in.locationName = NthCountry(root, middle)->name;
    for (size_t i = 0; i < 5; ++i) {
      size_t nth = i * countries / 5;
      in.recentKeys += (i ? "|" : "") + NthCountry(root, nth)->key;
    }
    in.root = &root;
    in.maxRecent = 5;

    using Submenus = TrayMenuBuilder::Submenus;
    auto buildOnce = [&](TrayMenuBuilder& builder, double* modelMs, double* deleteMs,
                         Submenus submenus = Submenus::FilledWhenShown) {
      const auto start = Clock::now();
      const TrayMenuModel model = BuildTrayMenuModel(in);
      if (modelMs)
        *modelMs = MsSince(start);
      wxMenu* menu = builder.Build(model, submenus);
      const double total = MsSince(start);
      const auto deleting = Clock::now();
      delete menu;
      if (deleteMs)
        *deleteMs = MsSince(deleting);
      return total;
    };

    const TrayMenuModel shape = BuildTrayMenuModel(in);
    printf("menu_bench: %zu countries in %zu regions, %zu menu entries, current \"%s\"\n", countries,
           root.subRegions.size(), CountItems(shape.items), static_cast<const char*>(in.locationName.utf8_str()));

    // The client's hidden main window exists before its first menu (GTK
    // loads its theme for the first window): so here, timed on its own.
    const auto windowStart = Clock::now();
    InstallDesktopStyle();
    auto* mainWindow = new wxFrame(nullptr, wxID_ANY, "menu_bench main", wxDefaultPosition, wxSize(0, 0), 0);
    mainWindow->Hide();
    printf("  %-34s %8.2f ms  (GTK loads its theme)\n", "hidden main window, before", MsSince(windowStart));

    // The first menu of the process: empty flag cache, and GTK makes its
    // first menu widgets too.
    TrayMenuBuilder builder;
    double firstModel = 0;
    const double first = buildOnce(builder, &firstModel, nullptr);
    printf("  %-34s %8.2f ms  (model %.2f ms, %zu flags scaled)\n", "first build of the process", first, firstModel,
           builder.CachedFlagCount());

    std::vector<double> cold, later, models, deletes, filledCold, filled, filledDeletes;
    for (long i = 0; i < m_runs; ++i) {
      TrayMenuBuilder fresh;
      cold.push_back(buildOnce(fresh, nullptr, nullptr));
    }
    for (long i = 0; i < m_runs; ++i) {
      double model = 0, deleted = 0;
      later.push_back(buildOnce(builder, &model, &deleted));
      models.push_back(model);
      deletes.push_back(deleted);
    }
    for (long i = 0; i < m_runs; ++i) {
      TrayMenuBuilder fresh;
      filledCold.push_back(buildOnce(fresh, nullptr, nullptr, Submenus::Filled));
    }
    for (long i = 0; i < m_runs; ++i) {
      double deleted = 0;
      filled.push_back(buildOnce(builder, nullptr, &deleted, Submenus::Filled));
      filledDeletes.push_back(deleted);
    }
    PrintStats("build, empty flag cache", cold);
    PrintStats("build, flags cached (later menus)", later);
    PrintStats("  of which the model", models);
    PrintStats("delete the menu", deletes);
    printf("every submenu filled at once (the StatusNotifierItem's menu):\n");
    PrintStats("build, empty flag cache", filledCold);
    PrintStats("build, flags cached", filled);
    PrintStats("delete the menu", filledDeletes);

    const int status = m_popups > 0 ? Popups(in, builder) : 0;
    mainWindow->Destroy();
    return status;
  }

  int Popups(const TrayMenuInputs& in, TrayMenuBuilder& builder) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "menu_bench", wxPoint(0, 0), wxSize(200, 100));
    frame->Show();
    // Let the frame reach the screen before the first popup grabs the pointer.
    for (int i = 0; i < 50 && !frame->IsShownOnScreen(); ++i) {
      wxYield();
      wxMilliSleep(10);
    }
    wxYield();
    const char* names[] = {"menu drawn", "\"Locations\" drawn", "largest region drawn", "whole popup until closed"};
    std::vector<std::vector<double>> times(4);
    std::vector<double> firstRun;
    wxString regionLabel;
    size_t regionItems = 0;
    for (long run = 0; run < m_popups; ++run) {
      const TrayMenuModel model = BuildTrayMenuModel(in);
      std::unique_ptr<wxMenu> menu(builder.Build(model, TrayMenuBuilder::Submenus::FilledWhenShown));
      const TrayMenuEntry* locationsEntry = FindSubmenuEntry(model.items, "Locations");
      regionLabel = locationsEntry ? LargestSubmenu(locationsEntry->children) : wxString();
      wxMenuItem* locations = FindSubmenuItem(menu.get(), "Locations");
      if (!locations || regionLabel.empty()) {
        fprintf(stderr, "menu_bench: no \"Locations\" submenu with regions\n");
        frame->Destroy();
        return 1;
      }
      // The regions are there once "Locations" was shown: the path's next
      // item is looked up when the popup reaches it.
      PopupRun popup(menu.get(), {locations}, wxStripMenuCodes(regionLabel));
      const std::vector<double> t = popup.Run(frame);
      if (t.empty()) {
        frame->Destroy();
        return 1;
      }
      regionItems = popup.LastSubmenu()->GetMenuItemCount();
      if (run == 0)
        firstRun = t;
      else
        for (size_t i = 0; i < t.size(); ++i)
          times[i].push_back(t[i]);
    }
    frame->Destroy();
    printf("popups (\"%s\" has %zu entries):\n", static_cast<const char*>(regionLabel.utf8_str()), regionItems);
    printf("  first popup: menu %.2f ms, \"Locations\" %.2f ms, region %.2f ms, until closed %.2f ms\n", firstRun[0],
           firstRun[1], firstRun[2], firstRun[3]);
    if (!times[0].empty())
      for (size_t i = 0; i < times.size(); ++i)
        PrintStats(names[i], times[i]);
    return 0;
  }

  wxString m_listPath;
  long m_runs = 20;
  long m_popups = 0;
  int m_status = 0;
};

} // namespace

wxIMPLEMENT_APP(MenuBenchApp);
