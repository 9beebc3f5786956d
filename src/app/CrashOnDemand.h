#pragma once

// Test builds only (the build option SORVANE_CRASH_ON_DEMAND, refused for
// release builds): with SORVANEVPN_TEST_CRASH set, SIGUSR2 (on Windows: the
// named event "sorvanevpn_test_crash") makes the program crash in the way it
// names:
//   main      a write through a null pointer on the main thread
//   worker    the same on a worker thread
//   overflow  a stack overflow on the main thread
//   abort     abort() on the main thread
//   recursive as main, and a second crash in the shutdown after it
void ArmCrashOnDemand();
// Crashes again in the shutdown after a crash, for "recursive".
void CrashOnDemandDuringShutdown();
