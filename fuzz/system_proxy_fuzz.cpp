// The system's proxy settings as the environment and gsettings print them,
// turned into the proxy list and then into the record a transfer uses. The
// input holds the texts separated by NUL bytes, in this order: https_proxy,
// http_proxy, all_proxy, no_proxy, the output of "gsettings get ... mode",
// the output of "gsettings list-recursively ...". A missing text stands for
// an unset variable or a gsettings that failed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzFramework.h"
#include "platform/SystemProxy.h"
#include "service/KXProxySettings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  const std::vector<std::string> texts = fuzz::Split(fuzz::Bytes(data, size), '\0');
  auto text = [&texts](size_t i) -> std::optional<std::string> {
    return i < texts.size() ? std::optional<std::string>(texts[i]) : std::nullopt;
  };
  platform::SystemProxySources sources;
  sources.environment = [&text](const std::string& name) -> std::optional<std::string> {
    const char* const names[] = {"https_proxy", "http_proxy", "all_proxy", "no_proxy"};
    for (size_t i = 0; i < std::size(names); ++i)
      if (name == names[i])
        return text(i);
    return std::nullopt;
  };
  sources.gsettings = [&text](const std::vector<std::string>& args) -> std::optional<std::string> {
    if (!args.empty() && args[0] == "get")
      return text(4);
    if (!args.empty() && args[0] == "list-recursively")
      return text(5);
    return std::nullopt;
  };

  const platform::SystemProxyConfig config = platform::ReadSystemProxyConfig(sources);
  fuzz::Check(!config.userAutoDetect || config.user.entries.empty(), "automatic detection lists no manual proxy");

  ProxySettings record;
  if (DetectSystemProxy(record, config))
    fuzz::Check(record.enabled && !record.address.empty(), "a detected proxy has an address");
  else
    fuzz::Check(!record.enabled, "nothing detected means a direct connection");
  DetectedProxyLabel(true, true, config);
  return 0;
}
