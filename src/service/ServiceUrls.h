#pragma once

#include <wx/string.h>

// Base addresses of the servers the client talks to, without a trailing
// "/"; callers append the paths. Each built-in address can be replaced
// through the environment (a deployment, the demo and the tests do), read
// on every call so that a changed variable applies to the next request.
wxString ApiBaseUrl();  // SORVANEVPN_API_URL
wxString SsoBaseUrl();  // SORVANEVPN_SSO_URL
wxString TestBaseUrl(); // SORVANEVPN_TEST_URL
wxString WebBaseUrl();  // SORVANEVPN_WEB_URL

// The text's UTF-8 bytes with every byte but letters, digits, "-._~" and
// those in keep as %XX.
wxString PercentEncode(const wxString& text, const char* keep = "");
// A user name or password as one path segment: only what would break the
// path is encoded ("/", "?", "#", "%", blanks, controls, non-ASCII), so plain
// names travel as they are.
wxString EncodePathSegment(const wxString& text);

// A CA bundle trusted in addition to the system's (SORVANEVPN_CA_FILE); empty
// when none is named.
wxString ExtraCaFile();
