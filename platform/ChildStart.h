#pragma once

namespace platform {

// In a child between fork (or clone) and exec: every signal back to its
// default disposition and none blocked, so the program starts with the
// signal handling a fresh program expects. Async-signal-safe: the child of
// a threaded program may call nothing else.
void ResetSignalsForExec();

} // namespace platform
