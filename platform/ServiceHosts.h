#pragma once

// The provider's service hosts the client talks to by default: the client's
// built-in base addresses, and the hosts the tunnel service lets a client
// name as its API server while traffic is blocked (an administrator widens
// that list in the service's configuration file).
namespace platform {

inline constexpr const char* kBuiltInApiUrl = "https://api.sorvane.example";
inline constexpr const char* kBuiltInSsoUrl = "https://sso.sorvane.example";
inline constexpr const char* kBuiltInTestUrl = "https://test.sorvane.example";
inline constexpr const char* kBuiltInWebUrl = "https://www.sorvane.example";

// The hosts of the API and sign-in addresses above.
inline constexpr const char* kBuiltInApiHosts[] = {"api.sorvane.example", "sso.sorvane.example"};

} // namespace platform
