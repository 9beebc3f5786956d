#include "vpn/KXExitEvent.h"

bool SignalExitEvent() {
  // No engine has been launched in this run, so there is nothing to signal.
  return true;
}
