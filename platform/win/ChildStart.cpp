#include "platform/ChildStart.h"

namespace platform {

// A process made by CreateProcess inherits no signal dispositions.
void ResetSignalsForExec() {}

} // namespace platform
