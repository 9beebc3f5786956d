#pragma once

#include <string>

// The platform layer speaks UTF-8; Windows speaks UTF-16. Internal to win/,
// and to the client's engine launch on Windows (the quoting below).
namespace platform::win {

std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
// The text of a GetLastError() code.
std::string ErrorText(unsigned long code);
// The environment variable, empty when unset.
std::string Variable(const char* name);
// One argument as the C runtime's parser of the command line reads it back:
// in quotes, a quote escaped, the backslashes before a quote (or the closing
// one) doubled.
std::wstring QuotedArgument(const std::wstring& arg);

} // namespace platform::win
