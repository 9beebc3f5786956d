#pragma once

#include <string>

namespace engine {

struct Credentials {
  std::string user;
  std::string password;
};

// Overwrites a secret's bytes (the compiler may not leave this out) and
// empties the string.
void Wipe(std::string& text);

// The credentials file's text: the user name and the password, each on a line
// ended by CR LF (a bare LF and a missing end on the last line are accepted,
// a UTF-8 byte-order mark is skipped). False with a reason that never quotes
// the content.
bool ParseCredentials(std::string text, Credentials* out, std::string* error);

// Reads and parses the file; the text read is wiped afterwards.
bool ReadCredentialsFile(const std::string& path, Credentials* out, std::string* error);

} // namespace engine
