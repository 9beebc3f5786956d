/*
 * Turns the arguments of sorvanevpnctl into a request line for the client, and the client's JSON
 * answers into text for people. ParseArguments checks the words and options against the table
 * kCommands and fills an Options, from which RequestLine builds the line to send. ParseAnswer
 * reads one line that came back into an Answer; StatusLine, ErrorText, TestItemLine and JudgeWait
 * work from that. The functions for lists (LocationsText, SearchText, FavoritesText) and
 * FavoriteResultLine take the raw JSON instead, as ParseAnswer keeps no lists but an error's
 * candidates. Nothing is kept between calls: the data shared at file level is constant.
 */
#include "CtlLogic.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "CtlTranslate.h"

namespace ctl {

namespace {

// The JSON texts' version this program reads.
constexpr int kVersion = 1;

// cJSON_Delete frees the whole tree, so the root alone is owned. The items looked up in it are
// borrowed pointers that end with the root; the helpers below copy their values out, so results
// outlive the tree.
struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

} // namespace

// Replaces by hand rather than through printf, so a percent sign in a is plain text and a
// translation can't read arguments that were not passed. Only the first "%s" is filled; a pattern
// without one comes back unchanged and a is dropped.
std::string Format(const char* pattern, const std::string& a) {
  std::string out;
  const char* at = strstr(pattern, "%s");
  if (!at)
    return pattern;
  out.assign(pattern, at);
  out += a;
  // Goes on behind the two characters of "%s".
  out += at + 2;
  return out;
}

// Two passes: the first fills the first "%s" with a, the second the next one with b. "%s in, %s
// out" with "1.2 MB" and "340 B" becomes "1.2 MB in, %s out", then "1.2 MB in, 340 B out". A
// translation therefore has to keep the two values in this order.
std::string Format(const char* pattern, const std::string& a, const std::string& b) {
  return Format(Format(pattern, a).c_str(), b);
}

namespace {

// A missing field, one of another type and an empty string all give "", so callers test for
// emptiness instead of presence. cJSON's lookups and type checks accept a null object or item,
// which lets callers pass the result of a failed lookup on.
std::string StringField(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

// cJSON holds numbers as doubles. Up to 2^53 (9007199254740992) each whole number has an exact
// double, and the bound also keeps the cast within uint64_t. Missing, negative or larger values
// count as 0; a fraction is cut off.
uint64_t WholeField(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsNumber(item) || item->valuedouble < 0 || item->valuedouble > 9007199254740992.0)
    return 0;
  return static_cast<uint64_t>(item->valuedouble);
}

// What ParseArguments accepts for a command, one flag per option that has to be allowed. The
// options --start and --help have no flag, as they go with every command, and --search is tied to
// "locations" by name.
struct CommandInfo {
  const char* name;
  bool json;     // --json
  bool follow;   // --follow
  bool wait;     // --wait[=SECONDS]
  bool location; // takes LOCATION
  bool keys;     // --keys
};

// The values stand in the order of CommandInfo's fields. A command missing here is refused as
// unknown, by "help" too. "favorite" and "find" take words but have location false, because
// ParseArguments handles their words in branches of their own.
const CommandInfo kCommands[] = {
    {"status", true, true, false, false, false},          {"locations", true, false, false, false, true},
    {"connect", false, false, true, true, false},         {"disconnect", false, false, true, false, false},
    {"reconnect", false, false, true, false, false},      {"network-test", true, false, false, false, false},
    {"show", false, false, false, false, false},          {"quit", false, false, false, false, false},
    {"allow-traffic", false, false, false, false, false}, {"favorite", true, false, false, false, true},
    {"find", false, false, false, false, false},          {"help", false, false, false, false, false},
};

// Compares with regard to case. The pointer leads into the constant table, so it stays valid and
// needs no freeing; nullptr means an unknown command.
const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& info : kCommands)
    if (name == info.name)
      return &info;
  return nullptr;
}

// Walks the tree depth first, a region's subregions before its own locations, and appends to out.
// Each level indents by two spaces, so depth 2 starts a line with four. With keysOnly the names
// and marks are left out and keys remembers what was written: a location that stands under several
// regions gives its key once.
void AddRegionText(const cJSON* region, int depth, std::string& out, bool keysOnly, std::set<std::string>& keys) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(region, "regions")) {
    if (!keysOnly)
      out += indent + StringField(item, "name") + "\n";
    // Bounds the recursion whatever nesting the JSON has: a region found at depth 32 still gets
    // its name line, but its content is not entered.
    if (depth < 32)
      AddRegionText(item, depth + 1, out, keysOnly, keys);
  }
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(region, "locations")) {
    const std::string key = StringField(item, "key");
    if (keysOnly) {
      if (keys.insert(key).second)
        out += key + "\n";
      continue;
    }
    std::string line = indent + StringField(item, "name") + " [" + key + "]";
    // A location counts as available only when the field is there and true; without the field it
    // is marked as not available.
    if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "available")))
      line += " " + std::string(_("(not available)"));
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "current")))
      line += " " + std::string(_("(current)"));
    out += line + "\n";
  }
}

// The two systems' functions take their arguments in opposite order and report success
// differently: localtime_s returns 0, localtime_r a non-null pointer. Both write into the caller's
// struct, so LocalTime can hold two times side by side.
bool ToLocal(time_t t, struct tm* local) {
#ifdef _WIN32
  return localtime_s(local, &t) == 0;
#else
  return localtime_r(&t, local) != nullptr;
#endif
}

// Gives hours and minutes for a time of today and puts the date in front for any other day. A time
// that can't be converted gives "?".
std::string LocalTime(int64_t when) {
  struct tm local;
  if (!ToLocal(static_cast<time_t>(when), &local))
    return "?";
  struct tm today;
  ToLocal(time(nullptr), &today);
  char text[64];
  // The day of the year comes round again every year, so the year has to match as well.
  const bool sameDay = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
  strftime(text, sizeof text, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &local);
  return text;
}

} // namespace

// Works in steps that build on each other: sort the arguments into options and words, find the
// command in the first word, answer help, refuse options the command does not take, then check the
// command's own words. Options may stand before or after the command, since none is judged before
// all arguments are read. With nullopt, error holds the message; otherwise it is left alone.
std::optional<Options> ParseArguments(const std::vector<std::string>& args, std::string* error) {
  Options options;
  std::vector<std::string> words;
  bool onlyWords = false;
  for (size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
    // An empty argument and a lone "-" are words, not options. After "--" everything is a word,
    // which lets a name that begins with a dash through.
    if (onlyWords || arg.empty() || arg[0] != '-' || arg == "-") {
      words.push_back(arg);
      continue;
    }
    if (arg == "--search" || arg.rfind("--search=", 0) == 0) {
      if (arg == "--search") {
        if (at + 1 >= args.size()) {
          *error = _("--search needs a text");
          return std::nullopt;
        }
        // Takes the next argument as the text whatever it looks like and moves at past it, so
        // "--search -x" searches for "-x". When --search is given twice, the last text counts.
        options.text = args[++at];
      } else {
        options.text = arg.substr(9);
      }
      options.search = true;
      if (options.text.empty()) {
        *error = _("--search needs a text");
        return std::nullopt;
      }
      continue;
    }
    if (arg == "--") {
      onlyWords = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--follow") {
      options.follow = true;
    } else if (arg == "--keys") {
      options.keysOnly = true;
    } else if (arg == "--start") {
      options.start = true;
    } else if (arg == "--wait") {
      options.wait = true;
    } else if (arg.rfind("--wait=", 0) == 0) {
      const std::string value = arg.substr(7);
      char* end = nullptr;
      const long seconds = strtol(value.c_str(), &end, 10);
      // strtol stops at the first character that is no digit, so "12x" leaves end at the "x" and
      // is refused. An empty value leaves end at the terminator and needs its own test. A number
      // too large for long comes back as LONG_MAX, which the upper limit of 86400 (a day) catches.
      if (value.empty() || *end != '\0' || seconds < 0 || seconds > 86400) {
        *error = Format(_("--wait takes a number of seconds (0 to 86400), not \"%s\""), value);
        return std::nullopt;
      }
      options.wait = true;
      options.waitSeconds = static_cast<int>(seconds);
    } else {
      *error = Format(_("unknown option %s"), arg);
      return std::nullopt;
    }
  }
  if (words.empty()) {
    // --help without a command asks for the overview; any other call without words is a mistake.
    if (options.help) {
      options.command = "help";
      return options;
    }
    *error = _("no command given");
    return std::nullopt;
  }
  options.command = words[0];
  const CommandInfo* info = FindCommand(options.command);
  if (!info) {
    *error = Format(_("unknown command %s"), options.command);
    return std::nullopt;
  }
  // "help connect" becomes the command "connect" with help set, the same as "connect --help". The
  // word after "help" has to be a known command, and more than one is refused.
  if (options.command == "help") {
    options.help = true;
    options.command = words.size() > 1 ? words[1] : "help";
    if (words.size() > 2 || (options.command != "help" && !FindCommand(options.command))) {
      *error = Format(_("unknown command %s"), options.command);
      return std::nullopt;
    }
    return options;
  }
  // Returns before the checks below, so "connect --help" works without a location and beside
  // options that connect would refuse.
  if (options.help)
    return options;
  // Returns given, so that the chain of || below stops at the first option that does not fit and
  // error names that one.
  auto refuse = [&](bool given, const char* option) {
    if (given)
      *error = Format(_("%s does not take %s"), options.command, option);
    return given;
  };
  if (refuse(options.json && !info->json, "--json") || refuse(options.follow && !info->follow, "--follow") ||
      refuse(options.wait && !info->wait, "--wait") || refuse(options.keysOnly && !info->keys, "--keys") ||
      refuse(options.search && options.command != "locations", "--search"))
    return std::nullopt;
  // The request is one line whose fields are parted by tabs, so a tab or line break in the text
  // would change its meaning; all control characters are refused. The loop reads unsigned char
  // because the bytes of UTF-8 letters from 0x80 up would be negative as signed char and fall
  // below 0x20. The limit of 1024 counts bytes, not letters.
  auto checkText = [&](const std::string& text) {
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) {
        *error = _("the text holds a control character");
        return false;
      }
    }
    if (text.size() > 1024) {
      *error = _("the text is too long");
      return false;
    }
    return true;
  };
  if (options.search && !checkText(options.text))
    return std::nullopt;
  if (options.command == "find") {
    // Joins the words with single spaces: find New York gives "New York". The text is still empty
    // here, as --search was refused above for every command but "locations". Without words it
    // stays empty, which RequestLine sends as a plain "find".
    for (size_t i = 1; i < words.size(); ++i)
      options.text += (i > 1 ? " " : "") + words[i];
    return checkText(options.text) ? std::optional<Options>(options) : std::nullopt;
  }
  if (options.command == "favorite") {
    const std::string action = words.size() > 1 ? words[1] : "";
    // Nothing may follow "list"; a further word leads to the usage message at the end of this
    // branch.
    if (action == "list" && words.size() == 2) {
      options.action = action;
      return options;
    }
    if ((action == "add" || action == "remove") && words.size() > 2) {
      options.action = action;
      for (size_t i = 2; i < words.size(); ++i)
        options.location += (i > 2 ? " " : "") + words[i];
      if (!checkText(options.location))
        return std::nullopt;
      // The table allows "favorite" --json and --keys for the sake of "list", so add and remove
      // have to refuse them here.
      if (options.json || options.keysOnly) {
        *error = Format(_("%s does not take %s"), "favorite " + action, options.json ? "--json" : "--keys");
        return std::nullopt;
      }
      return options;
    }
    *error = _("favorite takes add LOCATION, remove LOCATION or list");
    return std::nullopt;
  }
  // Of the commands that get this far only connect takes words. The others end in the refusal
  // below when anything follows their name.
  if (info->location) {
    if (words.size() < 2) {
      *error = _("connect needs a location (a key or a name; see \"sorvanevpnctl locations\")");
      return std::nullopt;
    }
    // A name of several words may come unquoted.
    for (size_t i = 1; i < words.size(); ++i)
      options.location += (i > 1 ? " " : "") + words[i];
    // The same rule and limit as in checkText, with messages that speak of the location.
    for (unsigned char c : options.location) {
      if (c < 0x20 || c == 0x7f) {
        *error = _("the location holds a control character");
        return std::nullopt;
      }
    }
    if (options.location.size() > 1024) {
      *error = _("the location is too long");
      return std::nullopt;
    }
  } else if (words.size() > 1) {
    *error = Format(_("%s takes no argument: %s"), options.command, words[1]);
    return std::nullopt;
  }
  return options;
}

// The command is compared by name; one without a text of its own, "help" among them, gets the
// overview at the end. Each text is a single literal, since gettext looks a translation up by the
// whole string: any change to it needs the catalogs changed too. The options listed here have to
// be kept in step with kCommands by hand.
std::string HelpText(const std::string& command) {
  if (command == "status")
    return _("Usage: sorvanevpnctl status [--json] [--follow]\n"
             "Shows the connection's state on one line.\n"
             "  --json     the state as a JSON object (state, location, since, bytes, user, last error)\n"
             "  --follow   a new line at every change of what the tray shows, and every 10 s while connected\n");
  if (command == "locations")
    return _("Usage: sorvanevpnctl locations [--json] [--keys] [--search TEXT]\n"
             "Lists the locations as the tray menu shows them: the favourites, the recent ones, then the regions.\n"
             "  --json     as a JSON object\n"
             "  --keys     only the locations' keys, one a line\n"
             "  --search TEXT  only the locations whose country, city, region or key holds every word of TEXT\n"
             "             (accents and case ignored), favourites first\n");
  if (command == "favorite")
    return _("Usage: sorvanevpnctl favorite add|remove LOCATION\n"
             "       sorvanevpnctl favorite list [--json] [--keys]\n"
             "Adds a location to the favourites at the top of the tray menu, removes it, or lists them.\n"
             "LOCATION is given as for connect.\n");
  if (command == "find")
    return _("Usage: sorvanevpnctl find [TEXT]\n"
             "Opens the client's window that finds a location, with TEXT typed in.\n");
  if (command == "connect")
    return _("Usage: sorvanevpnctl connect LOCATION [--wait[=SECONDS]]\n"
             "Connects to a location as a pick in the tray menu does. LOCATION is a key or a name, without regard "
             "to case, or the start of one that fits only one location.\n"
             "  --wait     returns once connected (exit 0) or once the attempts failed (exit 4)\n"
             "  --wait=SECONDS  gives up after SECONDS (exit 5); the connection goes on\n");
  if (command == "disconnect")
    return _("Usage: sorvanevpnctl disconnect [--wait[=SECONDS]]\n"
             "Ends the connection as the tray menu's \"Disconnect\" does.\n"
             "  --wait     returns once the tunnel is down\n");
  if (command == "reconnect")
    return _("Usage: sorvanevpnctl reconnect [--wait[=SECONDS]]\n"
             "Connects again to the current location, or to the most recent one.\n"
             "  --wait     as for connect\n");
  if (command == "network-test")
    return _("Usage: sorvanevpnctl network-test [--json]\n"
             "Runs the network test and shows each item as it ends.\n");
  if (command == "show")
    return _("Usage: sorvanevpnctl show\n"
             "Brings the tray forward, as a second start of the client does.\n");
  if (command == "allow-traffic")
    return _("Usage: sorvanevpnctl allow-traffic\n"
             "Lifts the kill switch the tunnel service holds for you while no tunnel runs\n"
             "(after the client was killed or the service restarted), as the tray menu's\n"
             "\"Allow traffic without VPN\" does.\n");
  if (command == "quit")
    return _("Usage: sorvanevpnctl quit\n"
             "Ends the client as the tray menu's \"Exit\" does.\n");
  return _("Usage: sorvanevpnctl [--start] COMMAND [OPTIONS]\n"
           "Drives the SorvaneVPN client that runs for this user.\n"
           "\n"
           "Commands:\n"
           "  status [--json] [--follow]           the connection's state\n"
           "  locations [--json] [--keys]          the locations of the tray menu\n"
           "  connect LOCATION [--wait[=SECONDS]]  connects to a location\n"
           "  disconnect [--wait[=SECONDS]]        ends the connection\n"
           "  reconnect [--wait[=SECONDS]]         connects again\n"
           "  network-test [--json]                runs the network test\n"
           "  show                                 brings the tray forward\n"
           "  quit                                 ends the client\n"
           "  allow-traffic                        lifts a kill switch held without a tunnel\n"
           "  favorite add|remove LOCATION | list  the favourite locations\n"
           "  find [TEXT]                          opens the window that finds a location\n"
           "  help [COMMAND]                       this text, or a command's\n"
           "\n"
           "  --start    starts the client first when it does not run, and waits until it is up\n"
           "\n"
           "Exit codes: 0 done, 1 refused, 2 wrong command line, 3 no client runs, 4 not connected, 5 time out, "
           "6 the client went away, 7 the client did not start. See sorvanevpnctl(1).\n");
}

// Expects Options that ParseArguments let through, as the words go in unescaped between tabs.
// "status --follow" becomes a request of its own, "follow", and a search goes out as "search".
// Options such as --json, --keys and --start leave no trace in the line.
std::string RequestLine(const Options& options) {
  std::string line;
  if (options.command == "status")
    line = options.follow ? "follow" : "status";
  else if (options.command == "connect")
    line = "connect\t" + options.location;
  else if (options.command == "locations" && options.search)
    line = "search\t" + options.text;
  else if (options.command == "find")
    line = options.text.empty() ? "find" : "find\t" + options.text;
  else if (options.command == "favorite")
    line = options.action == "list" ? "favorite\tlist" : "favorite\t" + options.action + "\t" + options.location;
  else
    line = options.command;
  // The last field asks for status lines after the command: connect to Germany with --wait gives
  // "connect", "Germany" and "follow", parted by tabs. The number of seconds is not sent, so the
  // caller has to keep the time.
  if (options.wait)
    line += "\tfollow";
  return line + "\n";
}

// Checks the object and its version before touching answer, so a line refused for these leaves the
// old content in place. After that answer is reset, and no field of an earlier line can show
// through in a new one.
bool ParseAnswer(const std::string& line, Answer* answer) {
  Json json(cJSON_ParseWithLength(line.data(), line.size()));
  if (!json || !cJSON_IsObject(json.get()))
    return false;
  const cJSON* version = cJSON_GetObjectItemCaseSensitive(json.get(), "version");
  if (!cJSON_IsNumber(version) || version->valueint != kVersion)
    return false;
  *answer = Answer();
  answer->type = StringField(json.get(), "type");
  if (answer->type.empty())
    return false;
  if (answer->type == "status") {
    Status& s = answer->status;
    s.state = StringField(json.get(), "state");
    s.text = StringField(json.get(), "text");
    const cJSON* location = cJSON_GetObjectItemCaseSensitive(json.get(), "location");
    if (cJSON_IsObject(location)) {
      s.hasLocation = true;
      s.locationName = StringField(location, "name");
      s.locationKey = StringField(location, "key");
    }
    // since stays unset unless it is a positive number, and StatusLine then leaves the time out.
    const cJSON* since = cJSON_GetObjectItemCaseSensitive(json.get(), "since");
    if (cJSON_IsNumber(since) && since->valuedouble > 0)
      s.since = static_cast<int64_t>(since->valuedouble);
    s.bytesIn = WholeField(json.get(), "bytes_in");
    s.bytesOut = WholeField(json.get(), "bytes_out");
    s.user = StringField(json.get(), "user");
    s.lastError = StringField(json.get(), "last_error");
    s.trafficBlocked = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json.get(), "traffic_blocked"));
    const cJSON* retryIn = cJSON_GetObjectItemCaseSensitive(json.get(), "retry_in");
    // A pause outside 1 to 86400 seconds is dropped, so StatusLine says "Connecting to" instead of
    // announcing a retry. A fraction is cut: 4.7 becomes 4.
    if (cJSON_IsNumber(retryIn) && retryIn->valuedouble >= 1 && retryIn->valuedouble <= 86400)
      s.retryIn = static_cast<int64_t>(retryIn->valuedouble);
  } else if (answer->type == "result" || answer->type == "error") {
    answer->command = StringField(json.get(), "command");
    answer->error = StringField(json.get(), "error");
    answer->message = StringField(json.get(), "message");
    // The name and key stay empty when the answer has no location object.
    const cJSON* location = cJSON_GetObjectItemCaseSensitive(json.get(), "location");
    if (cJSON_IsObject(location)) {
      answer->resultName = StringField(location, "name");
      answer->resultKey = StringField(location, "key");
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(json.get(), "candidates"))
        answer->candidates.emplace_back(StringField(item, "name"), StringField(item, "key"));
  } else if (answer->type == "network-test-item") {
    answer->itemName = StringField(json.get(), "name");
    answer->itemStatus = StringField(json.get(), "status");
    answer->itemMessage = StringField(json.get(), "message");
  } else if (answer->type == "network-test-end") {
    answer->testOk = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json.get(), "ok"));
    answer->testCompleted = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json.get(), "completed"));
  }
  // A type not handled above also gives true with only type filled in, so the caller has to look
  // at type before it uses the other fields.
  return true;
}

// Divides by 1000, not 1024, until the value is below 1000 or the unit is TB: 1234567 becomes
// 1234.567, then 1.234567, and prints as "1.2 MB". Plain bytes are printed from the integer
// without a decimal, so 999 gives "999 B".
std::string FormatBytes(uint64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  else
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// Chooses the sentence by state, then appends the last error and the note about blocked traffic. A
// state it does not know reads as "Starting".
std::string StatusLine(const Status& s) {
  const std::string where = s.locationName + " [" + s.locationKey + "]";
  std::string line;
  if (s.state == "connected") {
    line = Format(_("Connected to %s"), where);
    if (s.since)
      line += " " + Format(_("since %s"), LocalTime(*s.since));
    // The pause before a retry has to be tested ahead of the general "connecting" branch, which
    // would otherwise take every such status.
    line += ", " + Format(_("%s in, %s out"), FormatBytes(s.bytesIn), FormatBytes(s.bytesOut));
  } else if (s.state == "connecting" && s.retryIn && s.hasLocation) {
    line = Format(_("Retrying %s in %s s"), where, std::to_string(*s.retryIn));
  } else if (s.state == "connecting") {
    line = s.hasLocation ? Format(_("Connecting to %s"), where) : std::string(_("Connecting"));
  } else if (s.state == "disconnecting") {
    // A location in this state is the one that comes next, not the one being left.
    line = s.hasLocation ? Format(_("Disconnecting, then connecting to %s"), where) : std::string(_("Disconnecting"));
  } else if (s.state == "disconnected") {
    line = _("Disconnected");
  } else if (s.state == "signed-out") {
    line = _("Not signed in");
  } else if (s.state == "signing-in") {
    line = _("Signing in");
  } else if (s.state == "shutting-down") {
    line = _("The client is closing");
  } else {
    line = _("Starting");
  }
  // Once connected, an error from an earlier attempt is left out.
  if (!s.lastError.empty() && s.state != "connected")
    line += " (" + Format(_("last error: %s"), s.lastError) + ")";
  if (s.trafficBlocked)
    line += "; " + std::string(_("traffic blocked: no VPN (sorvanevpnctl allow-traffic lifts it)"));
  return line;
}

// Text that is not JSON gives an empty string. A missing list has size 0 in cJSON and so gets no
// heading.
std::string LocationsText(const std::string& json, bool keysOnly) {
  Json root(cJSON_ParseWithLength(json.data(), json.size()));
  if (!root)
    return "";
  std::string out;
  std::set<std::string> keys;
  const cJSON* favorites = cJSON_GetObjectItemCaseSensitive(root.get(), "favorites");
  if (!keysOnly && cJSON_GetArraySize(favorites) > 0) {
    out += std::string(_("Favourites:")) + "\n";
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, favorites) out +=
        "  " + StringField(item, "name") + " [" + StringField(item, "key") + "]\n";
  }
  const cJSON* recent = cJSON_GetObjectItemCaseSensitive(root.get(), "recent");
  if (!keysOnly && cJSON_GetArraySize(recent) > 0) {
    out += std::string(_("Recent:")) + "\n";
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, recent) out += "  " + StringField(item, "name") + " [" + StringField(item, "key") + "]\n";
  }
  // This heading only sets the tree apart from the lists above it, so it is left out when there
  // are none.
  if (!keysOnly && (cJSON_GetArraySize(recent) > 0 || cJSON_GetArraySize(favorites) > 0))
    out += std::string(_("All locations:")) + "\n";
  // For people the tree starts one level in, as the entries of the lists above do. The favourites
  // and recent ones were skipped for keysOnly, so there the keys come from the tree alone.
  AddRegionText(root.get(), keysOnly ? 0 : 1, out, keysOnly, keys);
  return out;
}

namespace {

// Both beginnings are two characters wide, so the names line up whether or not a star stands in
// front.
std::string MatchLine(const cJSON* item, bool withRegion) {
  std::string line = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "favorite")) ? "* " : "  ";
  line += StringField(item, "name") + " [" + StringField(item, "key") + "]";
  const std::string region = StringField(item, "region");
  if (withRegion && !region.empty())
    line += " - " + region;
  // A round trip is whole milliseconds; anything else the client would not send is left out.
  const cJSON* rtt = cJSON_GetObjectItemCaseSensitive(item, "rtt_ms");
  // The upper bound keeps the cast within a long of 32 bits, as on Windows. 23.9 is shown as 23
  // ms.
  if (cJSON_IsNumber(rtt) && rtt->valuedouble >= 0 && rtt->valuedouble < 1e9)
    line += ", " + Format(_("%s ms"), std::to_string(static_cast<long>(rtt->valuedouble)));
  if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "available")))
    line += " " + std::string(_("(not available)"));
  if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "current")))
    line += " " + std::string(_("(current)"));
  return line + "\n";
}

// Shared by searches and favourites, which differ in the name of the array and in whether the
// region is shown. Keeps the order of the JSON and, unlike LocationsText, does not drop repeated
// keys.
std::string ListText(const std::string& json, const char* field, bool keysOnly, bool withRegion) {
  Json root(cJSON_ParseWithLength(json.data(), json.size()));
  if (!root)
    return "";
  std::string out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), field)) out +=
      keysOnly ? StringField(item, "key") + "\n" : MatchLine(item, withRegion);
  return out;
}

} // namespace

std::string SearchText(const std::string& json, bool keysOnly) {
  return ListText(json, "matches", keysOnly, true);
}

// The favourites that can be shown come first, then those listed under "missing", which are bare
// keys without a name. With keysOnly the missing ones are left out.
std::string FavoritesText(const std::string& json, bool keysOnly) {
  std::string out = ListText(json, "favorites", keysOnly, false);
  if (keysOnly)
    return out;
  // Parsed a second time because ListText frees its own tree before it returns.
  Json root(cJSON_ParseWithLength(json.data(), json.size()));
  const cJSON* item = nullptr;
  if (root)
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "missing")) if (cJSON_IsString(item)) out +=
        "  [" + std::string(item->valuestring) + "] " + _("(not in the list now)") + "\n";
  return out;
}

// The location's place is taken by a general wording when the answer has no such object, so the
// sentence stays whole.
std::string FavoriteResultLine(const std::string& json) {
  Json root(cJSON_ParseWithLength(json.data(), json.size()));
  if (!root)
    return "";
  const cJSON* location = cJSON_GetObjectItemCaseSensitive(root.get(), "location");
  const bool changed = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "changed"));
  const std::string where = cJSON_IsObject(location)
                                ? StringField(location, "name") + " [" + StringField(location, "key") + "]"
                                : std::string(_("the location"));
  return (changed ? Format(_("Favourites changed: %s"), where) : Format(_("Favourites unchanged: %s"), where)) + "\n";
}

// Any status other than "passed" and "warning" is shown as failed, so an unexpected value can't
// pass for a success.
std::string TestItemLine(const Answer& answer) {
  std::string status;
  if (answer.itemStatus == "passed")
    status = _("passed");
  else if (answer.itemStatus == "warning")
    status = _("warning");
  else
    status = _("failed");
  std::string line = status + ": " + answer.itemName;
  if (!answer.itemMessage.empty())
    line += " - " + answer.itemMessage;
  return line;
}

// A code without a sentence of its own is shown as it came, in brackets. The text always ends with
// a line break and may run over several lines, as each candidate follows on its own.
std::string ErrorText(const Answer& answer) {
  std::string text;
  if (answer.error == "unknown-location")
    text = _("No location has that key or name.");
  else if (answer.error == "ambiguous-location")
    text = _("More than one location fits; say which:");
  else if (answer.error == "not-signed-in")
    text = _("The client is not signed in: sign in from its tray menu first.");
  else if (answer.error == "unavailable")
    text = _("That location is not available now.");
  else if (answer.error == "no-location")
    text = _("There is no connection or recent location to connect to again.");
  else if (answer.error == "shutting-down")
    text = _("The client is closing.");
  else if (answer.error == "busy")
    text = _("A window of the client's tray is open: close it first.");
  else if (answer.error == "still-blocked")
    text = _("The tunnel service still blocks traffic.");
  else if (answer.error == "always-required")
    text = _("This computer always requires the VPN: only an administrator can change that, in the preferences.");
  else
    text = Format(_("The client refused the request (%s)."), answer.error);
  // The sentence for an ambiguous location already leads into the list. The one for an unknown
  // location is complete without it, so the question is added only when there are candidates to
  // show.
  if (answer.error == "unknown-location" && !answer.candidates.empty())
    text += std::string("\n") + _("Did you mean:");
  text += "\n";
  for (const auto& [name, key] : answer.candidates)
    text += "  " + name + " [" + key + "]\n";
  return text;
}

// Judges one status by itself and writes reason only with Failed. As nothing is remembered, the
// statuses passed in have to come from after the request took effect: with a tunnel as the goal, a
// "disconnected" from before it would already count as a failure.
WaitVerdict JudgeWait(const WaitGoal& goal, const Status& s, std::string* reason) {
  if (goal.connected) {
    if (s.state == "connected") {
      if (s.locationKey == goal.key)
        return WaitVerdict::Done;
      *reason = Format(_("connected to %s instead"), s.locationName + " [" + s.locationKey + "]");
      return WaitVerdict::Failed;
    }
    // These states mean that no attempt is under way any more. The last error explains that best;
    // without one the status line serves as the reason.
    if (s.state == "disconnected" || s.state == "signed-out" || s.state == "shutting-down") {
      *reason = !s.lastError.empty() ? s.lastError : StatusLine(s);
      return WaitVerdict::Failed;
    }
    // Still under way, but to another key than the goal: somebody chose a different location, so
    // waiting on would not bring this one. A status without a location says nothing about that and
    // stays pending.
    if (s.hasLocation && s.locationKey != goal.key) {
      *reason = Format(_("another location was chosen: %s"), s.locationName + " [" + s.locationKey + "]");
      return WaitVerdict::Failed;
    }
    return WaitVerdict::Pending;
  }
  // Without a tunnel as the goal, being signed out or closing is as good as disconnected.
  // "connecting" and "disconnecting" fall through to Pending, since the tunnel may still be on its
  // way down.
  if (s.state == "disconnected" || s.state == "signed-out" || s.state == "shutting-down")
    return WaitVerdict::Done;
  if (s.state == "connected") {
    // Someone picked a location meanwhile.
    *reason = Format(_("connected to %s"), s.locationName + " [" + s.locationKey + "]");
    return WaitVerdict::Failed;
  }
  return WaitVerdict::Pending;
}

} // namespace ctl
