// sorvanevpn-transfer: one HTTP(S) transfer for the client, so that the
// client itself never loads libcurl and the TLS libraries, and parses no
// TLS from the network. The client starts it per transfer, writes one
// request to its standard input and reads one reply from its standard
// output (see TransferWire.h). The request is the only place secrets (proxy
// credentials) travel; nothing here logs or echoes them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include <curl/curl.h>

#include "Transfer.h"
#include "TransferWire.h"
#include "platform/Io.h"

namespace {

constexpr int kExitBadRequest = 2;
constexpr int kExitNoReply = 3;

} // namespace

int main(int argc, char**) {
  // Dies with the client: a transfer nobody waits for is of no use.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1)
    return kExitNoReply;
  // Nothing of the client's but the two pipes and its standard error.
  close_range(3, ~0u, 0);
  // A client that went away shows as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  if (argc != 1) {
    std::fprintf(stderr, "usage: sorvanevpn-transfer < request (started by SorvaneVPN)\n");
    return kExitBadRequest;
  }
  std::string text;
  if (!platform::ReadToEnd(STDIN_FILENO, transfer::kMaxRequestSize, text)) {
    std::fprintf(stderr, "sorvanevpn-transfer: the request can't be read or is too large\n");
    return kExitBadRequest;
  }
  std::string reason;
  std::optional<transfer::Request> request = transfer::DecodeRequest(text, &reason);
  // The request holds the proxy credentials: gone once decoded.
  std::memset(text.data(), 0, text.size());
  if (!request) {
    std::fprintf(stderr, "sorvanevpn-transfer: a broken request: %s\n", reason.c_str());
    return kExitBadRequest;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  const transfer::Reply reply = transfer::Perform(*request);
  if (!platform::WriteAll(STDOUT_FILENO, transfer::EncodeReply(reply)))
    return kExitNoReply;
  return 0;
}
