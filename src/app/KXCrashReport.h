#pragma once

// Installs the program's handlers for fatal conditions.
void InstallCrashHandlers();

// The std::terminate report: marks the run as failed, logs a backtrace and
// asks the main loop to end.
void TerminationReport();
