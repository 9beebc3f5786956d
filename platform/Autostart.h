#pragma once

#include <string>

// Starting a program when the user logs on, the freedesktop way: a desktop
// entry in the user's autostart folder.
namespace platform {

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; empty when neither
// can be had.
std::string AutostartFolder();

// True when "<name>.desktop" is in the autostart folder and does not disable
// itself (Hidden=true, or X-GNOME-Autostart-enabled=false). Anything that
// can't be read counts as not enabled.
bool IsAutostartEnabled(const std::string& name);

// Writes "<name>.desktop" into the autostart folder (made when missing):
// the entry of templatePath when that can be read, else a plain one named
// after name, either way with an Exec line that starts program. False with a
// reason when it can't be written.
bool EnableAutostart(const std::string& name, const std::string& program, const std::string& templatePath,
                     std::string* error = nullptr);

// Removes "<name>.desktop" from the autostart folder; true when it is not
// there afterwards (also when it never was).
bool DisableAutostart(const std::string& name, std::string* error = nullptr);

// One argument of a desktop entry's Exec line, quoted where it needs to be:
// reserved characters put it in double quotes, with '"', '`', '$' and '\'
// escaped by a backslash, and '%' doubled.
std::string QuoteExecArgument(const std::string& argument);

} // namespace platform
