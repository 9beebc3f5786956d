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

// A CA bundle trusted in addition to the system's (SORVANEVPN_CA_FILE); empty
// when none is named.
wxString ExtraCaFile();
