#pragma once

#include <string>

namespace platform {

// True for an absolute http or https address (the scheme in any case) that
// names something after "//". Only such addresses are handed to a browser:
// a "file:" or custom scheme from a server reply could start any program.
bool IsWebAddress(const std::string& url);

// Opens a web address in the desktop's default browser through xdg-open
// (which honours BROWSER), the address passed as one argument. Returns as
// soon as the opener runs; whether a browser then shows the page is not
// known here. False with a reason when the address is no web address or the
// opener can't be started.
bool OpenInBrowser(const std::string& url, std::string* error);

} // namespace platform
