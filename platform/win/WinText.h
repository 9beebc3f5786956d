#pragma once

#include <string>

// The platform layer speaks UTF-8; Windows speaks UTF-16. Internal to win/.
namespace platform::win {

std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
// The text of a GetLastError() code.
std::string ErrorText(unsigned long code);
// The environment variable, empty when unset.
std::string Variable(const char* name);

} // namespace platform::win
