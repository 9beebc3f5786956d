#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whole reads and writes on a descriptor, through short counts and signals.
namespace platform {

// Writes all of data; false (errno set) when the descriptor takes no more.
bool WriteAll(int fd, std::string_view data);

// Appends what fd holds until its end to out; false when reading fails or
// out would grow past cap bytes.
bool ReadToEnd(int fd, std::size_t cap, std::string& out);

} // namespace platform
