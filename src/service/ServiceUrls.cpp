/*
 * Builds the servers' base addresses and encodes text for use in them. An address comes from the
 * environment if its variable holds more than blanks, otherwise from the built-in constant, and
 * loses its trailing slashes either way. Nothing is cached between calls.
 */
#include "service/ServiceUrls.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ServiceHosts.h"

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
  return BaseUrl("API_URL", platform::kBuiltInApiUrl);
}

wxString SsoBaseUrl() {
  return BaseUrl("SSO_URL", platform::kBuiltInSsoUrl);
}

wxString TestBaseUrl() {
  return BaseUrl("TEST_URL", platform::kBuiltInTestUrl);
}

wxString WebBaseUrl() {
  return BaseUrl("WEB_URL", platform::kBuiltInWebUrl);
}

wxString ExtraCaFile() {
  return Variable("CA_FILE");
}

wxString PercentEncode(const wxString& text, const char* keep) {
  static const char kHex[] = "0123456789ABCDEF";
  const wxScopedCharBuffer utf8 = text.utf8_str();
  std::string encoded;
  for (size_t i = 0; i < utf8.length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8.data()[i]);
    // strchr also finds the terminating zero of keep, so without the c != 0 test a NUL byte would
    // pass unencoded.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c != 0 && strchr(keep, c))) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // High four bits first: a blank (0x20) becomes "%20", and the UTF-8 pair C3 A9 becomes
      // "%C3%A9".
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  // With an ASCII keep, encoded is pure ASCII here, since bytes from 0x80 up were escaped.
  return wxString::FromAscii(encoded.c_str());
}

wxString EncodePathSegment(const wxString& text) {
  return PercentEncode(text, "!$&'()*+,;=:@");
}
