#pragma once

#include <string>

#include <wx/string.h>

#include "service/KXProxySettings.h"

struct FetchResult {
  // The body's length, 0 or more; -1 when the transfer failed.
  long size = -1;
  std::string body;
  // Set only on failure: libcurl's text for the error, the request to check
  // the proxy settings when the proxy host can't be resolved, or what went
  // wrong with the transfer helper.
  wxString error;

  bool Failed() const { return size == -1; }
};

// What bounds one transfer, so that no server can keep the caller waiting or
// fill its memory: a connection not made within connectSeconds fails, a
// transfer that moves fewer than stallBytes bytes a second for stallSeconds
// ends, so does one after maxRedirects redirects, and a reply body (as
// decompressed) larger than maxBodyBytes.
//
// For tests only, SORVANEVPN_TRANSFER_LIMITS="connect=N,stall=N" (seconds,
// either or both) lowers the connect and stall limits of every transfer.
struct TransferLimits {
  long connectSeconds = 20;
  long stallSeconds = 30;
  long stallBytes = 100;
  long maxRedirects = 5;
  size_t maxBodyBytes = 32u << 20;
};

// Blocking transfers, callable on any thread at once. Each runs in a
// helper process of its own, sorvanevpn-transfer (found beside the
// executable, or as SORVANEVPN_TRANSFER_HELPER names it), so that this
// program never loads libcurl and the TLS libraries. Server certificates
// are verified against the system's CAs and the bundle named by
// SORVANEVPN_CA_FILE. Statuses of 400 and above are failures. Requests and
// redirects go over https only (http too where the address given is http).
// A helper that can't start, dies or replies with nonsense fails the
// transfer with a text that says so; so does the end of the program
// (platform::EndHelperRuns), which ends a transfer in flight at once. On the
// main thread the event loop keeps running while a transfer is in flight
// (base/LoopWait).

// GET into memory, following redirects.
FetchResult FetchUrl(const wxString& url, const ProxySettings& proxy, const TransferLimits& limits = {});

// Multipart POST of one file as the form field "userfile". Redirects are not
// followed; the reply's body is discarded. Returns the error text, empty on
// success.
wxString UploadFile(const wxString& url, const wxString& filePath, const ProxySettings& proxy);
