#include "ui/OpenWeb.h"

#include <string>

#include <wx/utils.h>

#include "base/KXLog.h"
#include "platform/Browser.h"

bool OpenWebAddress(const wxString& url) {
  const std::string address(url.utf8_str());
  if (!platform::IsWebAddress(address)) {
    LogMessage("Not opening \"%s\": only http and https addresses are opened.\n", address.c_str());
    return false;
  }
  std::string error;
  if (platform::OpenInBrowser(address, &error))
    return true;
  // Without xdg-open the toolkit's own way may still find a browser.
  return wxLaunchDefaultBrowser(url);
}
