#pragma once

#include <memory>
#include <string>

#include <curl/curl.h>
#include <wx/string.h>

#include "service/KXProxySettings.h"

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct FetchResult {
  // The body's length, 0 or more; -1 when the transfer failed.
  long size = -1;
  std::string body;
  // Set only on failure: libcurl's text for the error, or the request to
  // check the proxy settings when the proxy host can't be resolved.
  wxString error;

  bool Failed() const { return size == -1; }
};

// What bounds one transfer, so that no server can keep the caller waiting or
// fill its memory: a transfer that moves fewer than stallBytes bytes a second
// for stallSeconds ends, so does one after maxRedirects redirects, and a
// reply body (as decompressed) larger than maxBodyBytes.
struct TransferLimits {
  long stallSeconds = 30;
  long stallBytes = 100;
  long maxRedirects = 5;
  size_t maxBodyBytes = 32u << 20;
};

// Blocking transfers, callable on any thread; each uses a handle of its
// own. libcurl's global initialisation must have been done before. Server
// certificates are verified against the system's CAs and the bundle named
// by SORVANEVPN_CA_FILE. Statuses of 400 and above are failures. Requests
// and redirects go over https only (http too where the address given is
// http).

// GET into memory, following redirects.
FetchResult FetchUrl(const wxString& url, const ProxySettings& proxy, const TransferLimits& limits = {});

// Multipart POST of one file as the form field "userfile". Redirects are not
// followed; the reply's body is discarded. Returns the error text, empty on
// success.
wxString UploadFile(const wxString& url, const wxString& filePath, const ProxySettings& proxy);

// A handle set up for a GET of url through proxy; null when libcurl can't
// make one. The caller adds the write side and performs it.
CurlHandle PrepareTransfer(const wxString& url, const ProxySettings& proxy, const TransferLimits& limits = {});
