#pragma once

#include <string>
#include <string_view>

namespace vpnd {

// The shipped unit keeps /etc read-only for the service (ProtectSystem=strict
// with no /etc path: a bind mount of the file itself is detached as soon as a
// DHCP client renames a new file over it, and a missing file could never be
// made). The resolver file is changed instead by a root-only, socket-activated
// helper unit (sorvanevpnd-resolver@.service) that gets a fresh mount
// namespace with /etc writable each time, no network and no capabilities: the
// same program run with kResolverHelperFlag, one request per connection on
// its standard input and output.
inline constexpr std::string_view kResolverHelperFlag = "--resolver-helper";
inline constexpr const char* kResolverHelperSocket = "/run/sorvanevpnd-resolver.sock";
// The one file the helper changes.
inline constexpr const char* kResolverHelperTarget = "/etc/resolv.conf";

//   WRITE <n>\n<n bytes>   the file's bytes replaced in place
//   CREATE <n>\n<n bytes>  a missing file made (0644)
//   REMOVE\n               the file removed
// Answer: "OK\n" or "ERROR <text>\n".
struct ResolverRequest {
  enum class Kind { Write, Create, Remove } kind = Kind::Write;
  std::string content;
};

std::string FormatResolverRequest(const ResolverRequest& request);
// Whole or not at all; *complete false (and true returned) while more bytes
// are needed.
bool ParseResolverRequest(std::string_view input, ResolverRequest* request, bool* complete, std::string* error);

// Reads one request from fd (at most the resolver file's 1 MiB, 10 s), does
// it on path and answers. The caller must be root (the kernel's word).
int ServeResolverRequest(int fd, const std::string& path);
// The helper unit's main: the request on standard input, the answer on
// standard output.
int RunResolverHelper();

// The service's side; false with the helper's or the socket's error.
bool AskResolverHelper(const std::string& socketPath, const ResolverRequest& request, std::string* error);

} // namespace vpnd
