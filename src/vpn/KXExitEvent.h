#pragma once

// The named event through which the client asks a running engine to stop.
// Until an engine has been launched there is no event.

// True when there is no event or it was signalled.
bool SignalExitEvent();
