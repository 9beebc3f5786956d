/*
 * Runs nft as a child process and tidies the text around it: the messages it prints, flattened for
 * the log, and the addresses that go into rules. The functions keep no state between calls.
 */
#include "firewall/Nft.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>

#include "ProgramRun.h"

namespace vpnd {

namespace {
constexpr auto kNftTime = std::chrono::seconds(15);
} // namespace

NftResult RunNft(const std::string& nft, const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> all = {nft};
  all.insert(all.end(), args.begin(), args.end());
  ProgramRun run = RunProgram(all, input, kNftTime);
  NftResult result;
  result.ran = run.ran;
  result.status = run.status;
  result.output = std::move(run.output);
  return result;
}

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  // A trailing newline has become a space by now, so it is trimmed too. Text over 300 bytes is cut
  // and ends in three dots.
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

// Parsing and printing again folds spellings together: 2001:DB8:0:0:0:0:0:1 becomes 2001:db8::1.
// When neither family parses, *v6 is left untouched.
std::string CanonicalAddress(const std::string& text, bool* v6) {
  unsigned char buffer[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1 && inet_ntop(AF_INET, buffer, out, sizeof out)) {
    *v6 = false;
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1 && inet_ntop(AF_INET6, buffer, out, sizeof out)) {
    *v6 = true;
    return out;
  }
  return {};
}

} // namespace vpnd
