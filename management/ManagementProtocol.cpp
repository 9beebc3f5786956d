/*
 * Reduces one line from openvpn's management interface to a ManagementEvent, and quotes values for
 * commands going the other way. The line's prefix picks the kind; a line that matches none, or
 * whose state name or count is malformed, stays Kind::Other. Nothing is kept between lines.
 */
#include "management/ManagementProtocol.h"

#include <algorithm>
#include <charconv>

namespace management {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The field after the nth comma (0: before the first comma).
std::string_view Field(std::string_view text, int index) {
  // In "17,CONNECTED,SUCCESS", index 1 drops "17," and gives CONNECTED, and index 2 gives SUCCESS.
  // Too few commas give an empty field.
  for (int i = 0; i < index; ++i) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos)
      return {};
    text.remove_prefix(comma + 1);
  }
  // Without a further comma, find returns npos and substr takes the rest, so the last field needs
  // no case of its own.
  return text.substr(0, text.find(','));
}

bool IsStateName(std::string_view name) {
  if (name.empty() || name.size() > 32)
    return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || c == '_'))
      return false;
  return true;
}

// The text between the first pair of single quotes.
std::string QuotedType(std::string_view text) {
  size_t open = text.find('\'');
  if (open == std::string_view::npos)
    return {};
  size_t close = text.find('\'', open + 1);
  if (close == std::string_view::npos)
    return {};
  return std::string(text.substr(open + 1, close - open - 1));
}

} // namespace

ManagementEvent ParseManagementLine(std::string_view line) {
  using Kind = ManagementEvent::Kind;
  // Line ends go first, since the comparison with "END" and the check that a count is all digits
  // need the bare text.
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  ManagementEvent event;

  if (StartsWith(line, ">STATE:")) {
    std::string_view body = line.substr(7);
    std::string_view name = Field(body, 1);
    if (IsStateName(name)) {
      event.kind = Kind::State;
      event.text = name;
      event.detail = Field(body, 2);
    }
  } else if (StartsWith(line, ">HOLD:")) {
    event.kind = Kind::Hold;
  } else if (StartsWith(line, ">PASSWORD:Need ")) {
    event.kind = Kind::NeedPassword;
    event.text = QuotedType(line.substr(15));
  } else if (StartsWith(line, ">PASSWORD:Verification Failed:")) {
    event.kind = Kind::PasswordFailed;
    // Anything may write to the socket: a line that ends at the colon is
    // still a failure, not a reason to throw.
    event.text = QuotedType(line.substr(std::min<size_t>(31, line.size())));
  } else if (StartsWith(line, ">FATAL:")) {
    event.kind = Kind::Fatal;
    event.text = line.substr(7);
  } else if (StartsWith(line, "TUN/TAP read bytes,") || StartsWith(line, "TUN/TAP write bytes,")) {
    std::string_view number = line.substr(line.find(',') + 1);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), event.value);
    // The whole rest must be one number that fits 64 bits: "12x" stops at the x, and the line
    // stays Other even though value may already hold 12.
    if (ec == std::errc() && end == number.data() + number.size() && !number.empty()) {
      event.kind = Kind::Counter;
      event.tunRead = StartsWith(line, "TUN/TAP read");
    }
  } else if (StartsWith(line, "SUCCESS:")) {
    event.kind = Kind::Success;
  } else if (StartsWith(line, "ERROR:")) {
    event.kind = Kind::Error;
    event.text = line.substr(6);
    while (!event.text.empty() && event.text.front() == ' ')
      event.text.erase(0, 1);
  } else if (line == "END") {
    event.kind = Kind::End;
  }
  return event;
}

std::string QuoteManagementArg(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    // A bare quote would end the argument early: pa"s goes out as "pa\"s".
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

} // namespace management
