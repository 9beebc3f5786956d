/*
 * Builds the plain-text list of servers the tunnel service takes, and carries the always-on
 * requests to the service by running the engine program once per request. URLs and the region tree
 * become lines, each host and port checked first, and repeated lines are dropped. The requests
 * share one runner and one parser, so a run without a usable answer ends up as Unknown. Nothing is
 * kept between calls.
 */
#include "vpn/AlwaysOn.h"

#include <set>
#include <vector>

#include <wx/intl.h>

#include "base/Translate.h"
#include "platform/HelperProgram.h"
#include "service/TalLocation.h"

namespace {

// A DNS name or an address, nothing that could be read as more.
bool PlainHost(const std::string& host) {
  // The list is split by spaces and line ends, so a host holding either would add words or lines
  // of its own; colons pass for bare IPv6 addresses. A slash is refused too, which drops locations
  // whose host is a web address.
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
    return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == ':'))
      return false;
  return true;
}

bool PlainPort(const std::string& port) {
  // The digit check keeps std::stol from throwing and the length limit keeps it from overflowing:
  // "70000" gets past this line and fails the range below, as does "0".
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

void AddUrl(const wxString& url, std::vector<std::string>* lines) {
  // scheme://[user@]host[:port][/path], the host of IPv6 in brackets.
  std::string text(url.utf8_str());
  const std::size_t scheme = text.find("://");
  if (scheme == std::string::npos)
    return;
  std::string authority = text.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // With user:pw@host:8443/v1 after the scheme, the path is gone by now. The user part has to go
  // before the port is looked for, as it may hold a colon of its own.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
    authority.erase(0, at + 1);
  std::string host, port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos)
      return;
    host = authority.substr(1, close - 1);
    if (authority.size() > close + 1 && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos)
      port = authority.substr(colon + 1);
  }
  // A trailing colon with nothing after it ends up here too. Five characters are compared, so
  // "https:" differs at its fifth and gets 443.
  if (port.empty())
    port = text.compare(0, 5, "http:") == 0 ? "80" : "443";
  if (PlainHost(host) && PlainPort(port))
    lines->push_back("api " + host + " " + port);
}

void AddRegion(const TalRegion& region, std::vector<std::string>* lines) {
  for (const auto& country : region.countries) {
    const std::string host(country->host.utf8_str());
    const std::string port(country->port.utf8_str());
    if (PlainHost(host) && PlainPort(port))
      lines->push_back("server " + host + " " + port);
    for (const wxString& proxy : country->alternateProxies) {
      const std::string text(proxy.utf8_str());
      // Splitting at the last colon leaves a bare IPv6 host its own colons; an entry without a
      // colon is skipped.
      const std::size_t colon = text.rfind(':');
      if (colon != std::string::npos && PlainHost(text.substr(0, colon)) && PlainPort(text.substr(colon + 1)))
        lines->push_back("server " + text.substr(0, colon) + " " + text.substr(colon + 1));
    }
  }
  for (const auto& sub : region.subRegions)
    AddRegion(*sub, lines);
}

platform::HelperRun RunEngine(const wxString& enginePath, const std::vector<std::string>& args,
                              std::string input) {
  // The service answers at once; an administrator's password may take a
  // while.
  constexpr int kTimeoutMs = 120000;
  return platform::RunHelperProgram(std::string(enginePath.utf8_str()), args, input, 4096, kTimeoutMs);
}

} // namespace

AlwaysOnState ParseAlwaysOnAnswer(const std::string& output) {
  const std::string line = output.substr(0, output.find('\n'));
  if (line == "on")
    return AlwaysOnState::On;
  if (line == "off")
    return AlwaysOnState::Off;
  return AlwaysOnState::Unknown;
}

std::string AlwaysOnAllowList(const wxString& apiUrl, const wxString& ssoUrl, const TalRegion& root) {
  std::vector<std::string> lines;
  AddUrl(apiUrl, &lines);
  AddUrl(ssoUrl, &lines);
  AddRegion(root, &lines);
  // The set only tells repeats; the text keeps the order of lines, so the sign-in's hosts stay
  // first.
  std::set<std::string> seen;
  std::string text;
  for (const std::string& line : lines)
    if (seen.insert(line).second)
      text += line + "\n";
  return text;
}

AlwaysOnState AskAlwaysOn(const wxString& enginePath) {
  const platform::HelperRun run = RunEngine(enginePath, {"--always-on", "status"}, {});
  if (run.outcome != platform::HelperRun::Outcome::Replied)
    return AlwaysOnState::Unknown;
  return ParseAlwaysOnAnswer(run.output);
}

// error is written only when the wanted state was not confirmed; otherwise it stays as the caller
// left it. Unknown needs its own test: with on false, (state == On) != on is false for Unknown
// just as for Off.
AlwaysOnState ChangeAlwaysOn(const wxString& enginePath, bool on, bool forwardedFree, wxString* error) {
  std::vector<std::string> args = {"--always-on", on ? "on" : "off"};
  if (on && forwardedFree)
    args.push_back("--forwarded-traffic-free");
  const platform::HelperRun run = RunEngine(enginePath, args, {});
  const AlwaysOnState state =
      run.outcome == platform::HelperRun::Outcome::Replied ? ParseAlwaysOnAnswer(run.output) : AlwaysOnState::Unknown;
  // The engine said why on its standard error (the client's log); the
  // user is told what it means.
  if (state == AlwaysOnState::Unknown || (state == AlwaysOnState::On) != on)
    *error = run.outcome == platform::HelperRun::Outcome::NotStarted
                 ? _("The VPN engine could not be started.")
                 : _("The tunnel service did not make the change: it needs an administrator's consent.");
  return state;
}

bool ReportAlwaysOnAllowList(const wxString& enginePath, const std::string& list) {
  const platform::HelperRun run = RunEngine(enginePath, {"--always-on", "allow"}, list);
  // Both "on" and "off" count as taken, as the list may be handed over in either state.
  return run.outcome == platform::HelperRun::Outcome::Replied && ParseAlwaysOnAnswer(run.output) != AlwaysOnState::Unknown;
}
