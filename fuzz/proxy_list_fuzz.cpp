// The proxy list text the chooser reads ("http=h:p;socks=s:p", "scheme://h:p"
// or "h:p", separated by blanks or ";").
#include <cstdint>

#include "FuzzFramework.h"
#include "service/KXProxySettings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  // Bytes that aren't valid UTF-8 convert to an empty string, so such inputs test the empty list.
  const wxString list = wxString::FromUTF8(reinterpret_cast<const char*>(data), size);
  ProxySettings record;
  // A marker that tells the two outcomes apart: a chosen proxy must clear it and an unusable list
  // must leave it. A parser that touched the record before giving up would be caught.
  record.credentials = "kept";
  if (FillBestProxyFromWindowsData(list, record)) {
    fuzz::Check(record.enabled && !record.address.empty(), "a chosen proxy has an address");
    fuzz::Check(!record.isSocks4 || record.isSocks, "SOCKS4 is a kind of SOCKS");
    fuzz::Check(!record.authEnabled && record.credentials.empty(), "a listed proxy gets no stored credentials");
    fuzz::Check(record.address.find_first_of(" ;") == wxString::npos, "an address is one entry of the list");
  } else {
    fuzz::Check(!record.enabled && record.credentials == "kept", "an unusable list leaves the record alone");
  }
  return 0;
}
