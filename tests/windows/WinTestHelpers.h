#pragma once

#include <string>
#include <vector>

// A path of the build machine as the program under wine reaches it (wine's
// Z: drive is the root of the Linux file system); Windows paths unchanged.
std::string NativePath(const std::string& path);

// Runs program with args (each quoted for the C runtime), waits at most
// timeoutMs, and returns its exit code; -1 when it could not run or did not
// end in time (it is then killed).
int RunProgram(const std::string& program, const std::vector<std::string>& args, int timeoutMs = 60000);
