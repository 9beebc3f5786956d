#pragma once

// Command and timer ids shared across the program.
enum {
  ID_LOGIN_COMMAND = 5002, // wxID_NEW: open the login dialog and log in
  ID_GUI_TIMER = 5126,
  ID_LOGIN_TIMER = 5129,
};
