// sorvanevpn-transfer: one HTTP(S) transfer for the client, so that the
// client itself never loads libcurl and the TLS libraries, and parses no
// TLS from the network. The client starts it per transfer, writes one
// request to its standard input and reads one reply from its standard
// output (see TransferWire.h). The request is the only place secrets (proxy
// credentials) travel; nothing here logs or echoes them.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <curl/curl.h>

#include "Transfer.h"
#include "TransferWire.h"
#include "platform/HelperProgram.h"
#include "platform/Io.h"

int main(int argc, char**) {
  if (int status = platform::BeginHelperProgram(argc, "sorvanevpn-transfer"))
    return status;
  std::string text;
  if (!platform::ReadToEnd(STDIN_FILENO, transfer::kMaxRequestSize, text)) {
    std::fprintf(stderr, "sorvanevpn-transfer: the request can't be read or is too large\n");
    return platform::kHelperExitBadRequest;
  }
  std::string reason;
  std::optional<transfer::Request> request = transfer::DecodeRequest(text, &reason);
  // The request holds the proxy credentials: gone once decoded.
  std::memset(text.data(), 0, text.size());
  if (!request) {
    std::fprintf(stderr, "sorvanevpn-transfer: a broken request: %s\n", reason.c_str());
    return platform::kHelperExitBadRequest;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  const transfer::Reply reply = transfer::Perform(*request);
  if (!platform::WriteAll(STDOUT_FILENO, transfer::EncodeReply(reply)))
    return platform::kHelperExitNoReply;
  return 0;
}
