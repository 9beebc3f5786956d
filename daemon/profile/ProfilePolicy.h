#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vpnd {

// The verdict on a profile that came from the network. openvpn never reads
// the caller's text: it reads `text`, written anew from what was checked, so
// that no difference between this parser and openvpn's can smuggle a
// directive through.
struct PolicyResult {
  bool accepted = false;
  std::string text;
  // The profile's "dev tap" or "dev-type tap". Neither goes into text: the
  // service names the device itself and gives openvpn --dev and --dev-type.
  bool tap = false;
  // The profile's "proto" is TCP (the command line's --remote takes it).
  bool tcp = false;
  // One entry per refused line: "line N: ...".
  std::vector<std::string> refusals;
  // Lines left out, with why ("line N: ..."), for the caller to hear.
  std::vector<std::string> notes;
};

PolicyResult CheckProfile(std::string_view profile);

// The directives a profile may hold (documented in engine/README.md).
bool IsAllowedDirective(std::string_view name);
bool IsAllowedInlineBlock(std::string_view name);

} // namespace vpnd
