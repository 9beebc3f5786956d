/*
 * Runs a sign-in without windows: calls that would touch the screen leave their trace in public
 * members, and the rest hand out the location state, password, settings and store the sign-in
 * works with. A test sets the members up, runs the sign-in, then reads back what it asked for;
 * message boxes are answered with OK at once.
 */
#pragma once

#include <vector>

#include <wx/defs.h>
#include <wx/string.h>

#include "service/KXLocationList.h"
#include "service/KXLogin.h"

// What the sign-in asked of its surroundings, recorded instead of done.
struct Box {
  wxString text;
  bool shown;
  wxString caption;
};

class TestHost : public LoginHost {
public:
  TestHost(const wxString& folder, wxConfigBase& settings) : m_folder(folder), m_settings(settings) {}
  bool IsRunning() const override { return running; }
  int ShowMessage(const wxString& text, bool show, const wxString& caption, long) override {
    boxes.push_back({text, show, caption});
    return wxOK;
  }
  // A balance: a disabling call without its enabling one leaves it above 0.
  void DisableWindows(bool disable) override { disabled += disable ? 1 : -1; }
  void SetIdleState(bool loggedIn) override { idle = loggedIn ? 1 : 0; }
  wxString& InMemoryPassword() override { return password; }
  LocationState& Locations() override { return locations; }
  wxString UserFolder() const override { return m_folder; }
  wxConfigBase& Settings() override { return m_settings; }
  PasswordStore& Passwords() override { return m_passwords; }

  // The boxes a user would have seen.
  std::vector<Box> Shown() const {
    std::vector<Box> shown;
    for (const Box& box : boxes)
      if (box.shown)
        shown.push_back(box);
    return shown;
  }

  bool running = true;
  std::vector<Box> boxes;
  int disabled = 0;
  // Stays -1 until SetIdleState is called.
  int idle = -1;
  wxString password;
  LocationState locations;

private:
  wxString m_folder;
  // Must stay declared before m_passwords, which is built from it.
  wxConfigBase& m_settings;
  // The settings file only: these tests have no keyring.
  PasswordStore m_passwords{m_settings, nullptr};
};
