#pragma once

#include <functional>

// Waiting on the main thread without freezing it: work that blocks (a
// helper program's run) goes to a thread of its own while the caller runs a
// nested event loop until it is done. Timers, the tray menu, signals and
// repaints go on meanwhile; the caller's code reads as if the call blocked.
//
// Anything the loop dispatches may run before the wait returns, a second
// wait included (waits nest: the inner one returns first); a caller checks
// what may have changed meanwhile (the running flag) once it returns.

// Runs work to its end. On the main thread with an event loop running, the
// loop keeps turning meanwhile; elsewhere work runs in place.
void RunKeepingLoop(const std::function<void()>& work);

// How many waits of the main thread are in flight (nested), 0 when none.
int LoopWaitsInFlight();

// Makes the helper programs' runs of the calling (main) thread wait through
// RunKeepingLoop.
void WaitForHelpersKeepingLoop();
