#pragma once

#include <string>
#include <vector>

#include "EngineOptions.h"

namespace engine {

// Defaults that bound the time to reach a server. They come before the
// profile, so a profile that sets its own values wins.
struct ConnectLimits {
  int serverPollTimeout = 20;
  int connectTimeout = 20;
  int handWindow = 30;
  int connectRetryMax = 1;
};

// The argument vector for openvpn (program path first). The chosen server
// comes before --config so it is tried before any remote of the profile; the
// management options come last so the profile cannot redirect them.
std::vector<std::string> BuildOpenVpnArgs(const std::string& openvpnPath, const EngineOptions& options,
                                          const std::string& managementSocket, const ConnectLimits& limits = {});

// openvpn splits the value of --up into a command and its arguments; this
// keeps a path with blanks or quotes one word.
std::string QuoteForOpenVpnCommand(const std::string& path);

} // namespace engine
