#pragma once

#include <string>
#include <vector>

namespace engine {

// Runs one connection from the client's command line (program name
// excluded) to the end of openvpn; returns the process exit code.
int RunEngine(const std::vector<std::string>& args);

} // namespace engine
