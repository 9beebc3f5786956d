#include "service/ServiceUrls.h"

#include <cstdlib>
#include <string>

namespace {

// The value of SORVANEVPN_<name>; empty when it is not set.
wxString Variable(const char* name) {
  const char* value = std::getenv((std::string("SORVANEVPN_") + name).c_str());
  return value && *value ? wxString::FromUTF8(value) : wxString();
}

wxString BaseUrl(const char* name, const char* builtIn) {
  wxString url = Variable(name);
  url.Trim(true).Trim(false);
  if (url.empty())
    url = builtIn;
  // Paths are joined with a leading "/".
  while (url.EndsWith("/"))
    url.RemoveLast();
  return url;
}

} // namespace

wxString ApiBaseUrl() {
  return BaseUrl("API_URL", "https://api.sorvane.example");
}

wxString SsoBaseUrl() {
  return BaseUrl("SSO_URL", "https://sso.sorvane.example");
}

wxString TestBaseUrl() {
  return BaseUrl("TEST_URL", "https://test.sorvane.example");
}

wxString WebBaseUrl() {
  return BaseUrl("WEB_URL", "https://www.sorvane.example");
}

wxString ExtraCaFile() {
  return Variable("CA_FILE");
}
