#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// The command line sorvanevpnctl without its socket: what the arguments
// ask for, what the client's answers mean and how they are shown to people.
// Plain C++ and cJSON; the texts for people go through the C library's
// gettext (catalog "sorvanevpn").
namespace ctl {

// The exit codes (the manual page lists them).
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,       // the client refused the command (unknown location, not signed in, ...)
  kExitUsage = 2,        // the command line is wrong
  kExitNoClient = 3,     // no client runs for this user
  kExitNotConnected = 4, // --wait: the series of attempts ended without a tunnel
  kExitTimeout = 5,      // --wait=SECONDS: still not there
  kExitLost = 6,         // the client ended or answered nonsense
  kExitStartFailed = 7,  // --start: the client did not come up
};

struct Options {
  std::string command; // "status", "locations", "connect", ... ; "help" for the overview
  std::string location;
  bool json = false;
  bool follow = false;
  bool wait = false;
  // --wait=SECONDS; none: until the outcome.
  std::optional<int> waitSeconds;
  bool start = false;
  // --keys: location keys only, one a line (for the shell's completion).
  bool keysOnly = false;
  // locations --search TEXT; find [TEXT].
  bool search = false;
  std::string text;
  // favorite: "add", "remove" or "list".
  std::string action;
  bool help = false;
};

// Parses argv (without the program's name). On a mistake: nullopt and the
// text to print (translated).
std::optional<Options> ParseArguments(const std::vector<std::string>& args, std::string* error);

// The help of a command ("" for the overview), translated.
std::string HelpText(const std::string& command);

// The request line for the client.
std::string RequestLine(const Options& options);

// A status object of the client, as far as the command line needs it.
struct Status {
  std::string state;
  std::string text;
  bool hasLocation = false;
  std::string locationName;
  std::string locationKey;
  std::optional<int64_t> since;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  std::string user;
  std::string lastError;
  bool trafficBlocked = false;
  // "connecting": the seconds until the next attempt (a retry's pause).
  std::optional<int64_t> retryIn;
};

// One line of the client: its "type" and, for the kinds the command line
// reads, their fields. False for a line that is not a JSON object of the
// contract's version.
struct Answer {
  std::string type;
  Status status;                                               // "status"
  std::string command;                                         // "result", "error"
  std::string error;                                           // "error": its code
  std::string message;                                         // "error"
  std::vector<std::pair<std::string, std::string>> candidates; // "error": name, key
  std::string resultKey;                                       // "result": the location's key
  std::string resultName;
  // "network-test-item": the item's name, "passed", "warning" or "failed",
  // and its message; "network-test-end": whether every item passed and
  // whether the test ran to its end.
  std::string itemName;
  std::string itemStatus;
  std::string itemMessage;
  bool testOk = false;
  bool testCompleted = false;
};
bool ParseAnswer(const std::string& line, Answer* answer);

// The status on one line for people ("Connected to Germany since 14:02,
// 1.2 MB in, 340 kB out"), translated; times in the local zone.
std::string StatusLine(const Status& status);

// The locations answer for people: the recent ones, then the tree, indented;
// keysOnly: every key once, one a line.
std::string LocationsText(const std::string& json, bool keysOnly);

// A search's answer for people: a line per match ("* Name [key] - Region,
// 23 ms", the star for a favourite); keysOnly: the keys only.
std::string SearchText(const std::string& json, bool keysOnly);

// The favourites' answer for people, a line each; keysOnly: the keys only.
std::string FavoritesText(const std::string& json, bool keysOnly);

// What a favourite add or remove did, for people.
std::string FavoriteResultLine(const std::string& json);

// An error answer for people, with the candidates of a location that was
// not clear.
std::string ErrorText(const Answer& answer);

// One item of the network test for people ("passed: Name - message").
std::string TestItemLine(const Answer& answer);

// What --wait makes of a status line.
enum class WaitVerdict { Pending, Done, Failed };
struct WaitGoal {
  bool connected = true; // a tunnel to key; else no tunnel
  std::string key;
};
WaitVerdict JudgeWait(const WaitGoal& goal, const Status& status, std::string* reason);

// pattern with its "%s" replaced by a (a translated pattern keeps one).
std::string Format(const char* pattern, const std::string& a);
std::string Format(const char* pattern, const std::string& a, const std::string& b);

// "1.2 MB" for a byte count.
std::string FormatBytes(uint64_t bytes);

} // namespace ctl
