#pragma once

#include <string>
#include <vector>

namespace vpnd {

// The service's command line (args without the program name) and its run:
// returns the process exit status.
int RunService(const std::vector<std::string>& args);

} // namespace vpnd
