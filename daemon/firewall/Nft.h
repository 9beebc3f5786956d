#pragma once

#include <string>
#include <vector>

namespace vpnd {

// What the firewall's tables share: nft run with a ruleset on its standard
// input, and addresses in the one form the rules are written with.

struct NftResult {
  bool ran = false;
  int status = -1;
  std::string output;
};

// nft with an argument vector, a fixed environment and a time limit (one
// that hangs must not hold a tunnel up for ever); its messages kept for the
// log.
NftResult RunNft(const std::string& nft, const std::vector<std::string>& args, const std::string& input);

// nft's messages on one bounded line, for the log.
std::string OneLine(std::string text);

// The address in its one written form, or empty when it is none.
std::string CanonicalAddress(const std::string& text, bool* v6);

} // namespace vpnd
