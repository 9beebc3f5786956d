#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The line protocol between the engine (unprivileged) and the service
// sorvanevpnd (root). One request per connection:
//
//   engine:  SORVANEVPN 1
//            OPTION <name> <value>...     (repeated; see ParseOptionWords)
//            PROFILE <n>\n<n bytes>
//            USER <n>\n<n bytes>
//            PASSWORD <n>\n<n bytes>
//            START
//            ... later, at most: STOP
//   or, instead of a tunnel, a question about the kill switch:
//            SORVANEVPN 1
//            KILL-SWITCH status|lift [all]   (all: every user's, an administrator's)
//   service: NOTE <line>... END 0 blocking|open|always-on
//   or about always requiring the VPN (machine-wide):
//            SORVANEVPN 1
//            ALWAYS-ON status|on|off  (on may add the word forwarded-free)
//            ALWAYS-ON allow <n>\n<n bytes: an allow list, see ParseAllowList>
//   service: NOTE <line>... END 0 on|off
//
//   service: LOG <openvpn output line> | NOTE <service line> | STATE <name> |
//            WARN <what> | BYTES <read> <written> | END <exit code> <text>
//
// A closed connection means STOP to the service. Every read is bounded.
namespace engine {

inline constexpr const char* kDefaultServiceSocket = "/run/sorvanevpnd/sorvanevpnd.sock";
inline constexpr const char* kServiceSocketVariable = "SORVANEVPN_SERVICE_SOCKET";
inline constexpr const char* kProtocolGreeting = "SORVANEVPN 1";

inline constexpr std::size_t kMaxProtocolLine = 4096;
inline constexpr std::size_t kMaxProfileSize = 256 * 1024;
inline constexpr std::size_t kMaxSecretSize = 1024;
inline constexpr std::size_t kMaxOptionLines = 16;
// Above this openvpn dumps packet contents, the password's among them.
inline constexpr int kMaxVerb = 6;

// What the client's command line asks of the tunnel; the rest of its options
// stay with the engine.
struct TunnelOptions {
  std::string remoteHost;
  int remotePort = 0;
  std::optional<std::string> remapUsr1;
  std::optional<std::pair<int, int>> keepalive;
  std::optional<std::vector<std::string>> redirectGateway;
  std::optional<std::pair<std::string, int>> socksProxy;
  std::optional<int> verb;
  // While the tunnel is wanted the service lets traffic out only through it.
  bool blockWithoutVpn = false;
  // ... but leaves traffic the machine forwards for others alone.
  bool forwardedTrafficFree = false;
};

// What a kill switch question asks: whether traffic is blocked for the
// caller without a tunnel, or to lift that block.
enum class KillSwitchQuestion { None, Status, Lift };
inline constexpr const char* kKillSwitchBlocking = "blocking";
inline constexpr const char* kKillSwitchOpen = "open";
// Traffic is blocked without a tunnel because the machine always requires
// the VPN: not the user's to lift.
inline constexpr const char* kKillSwitchAlwaysOn = "always-on";

// A request about always requiring the VPN: what holds, to turn it on or
// off (an administrator's decision), or the servers the user's client must
// reach while it blocks.
enum class AlwaysOnQuestion { None, Status, On, Off, Allow };
inline constexpr const char* kAlwaysOnOn = "on";
inline constexpr const char* kAlwaysOnOff = "off";
inline constexpr std::size_t kMaxAllowList = 256 * 1024;
inline constexpr std::size_t kMaxAllowEntries = 4096;

// What a client names to be let out while the VPN is required and down:
// its API server and the VPN servers of its last location list.
struct AllowEntry {
  enum class Kind { Api, Server };
  Kind kind = Kind::Server;
  std::string host;
  int port = 0;
  bool operator==(const AllowEntry& o) const { return kind == o.kind && host == o.host && port == o.port; }
};
// One entry a line: "api <host> <port>" or "server <host> <port>" (a host
// name or an IPv4 or IPv6 address); at most kMaxAllowEntries. False with
// the reason for the first line that is not such an entry.
bool ParseAllowList(std::string_view text, std::vector<AllowEntry>* entries, std::string* error);
std::string FormatAllowList(const std::vector<AllowEntry>& entries);
// The request's text.
std::string FormatAlwaysOnRequest(AlwaysOnQuestion question, bool forwardedFree = false,
                                  const std::vector<AllowEntry>& allow = {});

struct TunnelRequest {
  // Not None: the request is this question, and nothing else is in it.
  KillSwitchQuestion question = KillSwitchQuestion::None;
  // The question is about every user's blocks (an administrator's).
  bool questionAll = false;
  // Not None: the request is about always requiring the VPN, and holds
  // nothing else but these.
  AlwaysOnQuestion alwaysOn = AlwaysOnQuestion::None;
  bool alwaysOnForwardedFree = false;
  std::vector<AllowEntry> allow;
  TunnelOptions options;
  std::string profile;
  std::string user;
  std::string password;
};

// The request's text, up to and including START (a question's or an
// always-on request's text when it is one).
std::string FormatRequest(const TunnelRequest& request);
// A kill switch question's text.
std::string FormatQuestion(KillSwitchQuestion question, bool all = false);

// Applies one OPTION line's words (name first) to the options, checking every
// value. False with a reason.
bool ParseOptionWords(const std::vector<std::string>& words, TunnelOptions* options, std::string* error);
// The OPTION lines for a set of options (without the "OPTION " prefix).
std::vector<std::vector<std::string>> OptionWords(const TunnelOptions& options);

// Reads a request as its bytes arrive.
class RequestReader {
public:
  enum class Status { NeedMore, Complete, Bad };

  ~RequestReader();
  Status Feed(std::string_view data);
  Status GetStatus() const { return m_status; }
  const std::string& Error() const { return m_error; }
  TunnelRequest& Request() { return m_request; }
  // Bytes that came after START (a STOP line, normally nothing).
  std::string TakeRest();

private:
  Status Fail(std::string text);
  Status Step();

  enum class Expect { Greeting, Line, Block, Done };
  Expect m_expect = Expect::Greeting;
  Status m_status = Status::NeedMore;
  std::string m_buffer;
  std::string* m_block = nullptr;
  std::size_t m_blockSize = 0;
  std::size_t m_optionLines = 0;
  std::string m_allowText;
  bool m_haveProfile = false, m_haveUser = false, m_havePassword = false;
  bool m_sawLine = false;
  TunnelRequest m_request;
  std::string m_error;
};

struct ServiceReply {
  enum class Kind { Log, Note, State, Warning, Bytes, End, Bad };
  Kind kind = Kind::Bad;
  std::string text;
  int code = 0;
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

// One line from the service, without its line end.
ServiceReply ParseReplyLine(std::string_view line);

std::string ReplyLine(ServiceReply::Kind kind, std::string_view text);

// Something the user must know while the tunnel runs, by a fixed name (a
// WARN line): the client says it in words of its own.
inline constexpr const char* kWarningDnsNotSet = "dns-not-set";
std::string BytesReply(std::uint64_t read, std::uint64_t written);
std::string EndReply(int code, std::string_view text);

// Splits a byte stream into lines; a partial line waits for the rest, up to
// a limit past which it is handed on as it is.
class LineBuffer {
public:
  explicit LineBuffer(std::size_t maxLine = 64 * 1024) : m_maxLine(maxLine) {}
  template <typename F> void Feed(const char* data, std::size_t size, F&& onLine) {
    m_pending.append(data, size);
    std::size_t start = 0;
    for (std::size_t nl; (nl = m_pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(m_pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      onLine(line);
    }
    m_pending.erase(0, start);
    if (m_pending.size() > m_maxLine)
      Flush(onLine);
  }
  template <typename F> void Flush(F&& onLine) {
    if (!m_pending.empty())
      onLine(std::string_view(m_pending));
    m_pending.clear();
  }

private:
  std::size_t m_maxLine;
  std::string m_pending;
};

} // namespace engine
