#pragma once

#include <string>

#include <wx/string.h>

// The kill switch the tunnel service holds for this user while no tunnel of
// theirs runs: after the client ended without a disconnect (killed,
// crashed) or across a restart of the service, traffic stays blocked until
// the user connects again or lifts it. The engine asks the service.
// AlwaysOn: the machine always requires the VPN (an administrator's
// choice): blocked without a tunnel, and not the user's to lift.
enum class HeldBlock { Unknown, Open, Blocking, AlwaysOn };

// The engine's answer: "blocking", "open" or "always-on" on its first line;
// anything else is Unknown.
HeldBlock ParseHeldBlockAnswer(const std::string& output);

// Asks through the engine at enginePath (lift: lifts the block first, then
// says what holds). The engine runs as a helper program: the calling
// thread's waiter decides how it waits (the main thread's loop keeps
// turning). Unknown when the engine or the service does not answer.
HeldBlock AskHeldBlock(const wxString& enginePath, bool lift);
