#pragma once

#include <string>

// The named event through which the client asks a running engine to stop.
// It is created on the first launch and kept for the rest of the run; until
// then there is no event.

inline constexpr const char* kExitEventName = "sorvanevpn_exit_event";

// Creates the event, not signalled, the first time; later calls do nothing.
// Whether the event exists; on failure error holds the reason.
bool CreateExitEvent(std::string* error = nullptr);
// True when there is no event or it was reset.
bool ResetExitEvent();
// True when there is no event or it was signalled.
bool SignalExitEvent();
// Forgets the event (tests).
void ForgetExitEvent();
