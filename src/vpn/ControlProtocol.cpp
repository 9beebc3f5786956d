/*
 * Translates between the lines of the control channel and the program's own types. A request is
 * one line of tab-separated fields, read by ParseControlRequest and written by
 * FormatControlRequest; an answer is one JSON object on a line, begun by NewMessage and finished
 * by Line. Shared helpers build the location objects, so that a location has the same members in
 * the menu, favorites, recent and search lists. MatchLocation turns what the user typed into a
 * location of the list. Nothing here carries out a command or keeps state between calls.
 */
#include "vpn/ControlProtocol.h"

#include <cjson/cJSON.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <glib.h>
#endif

#include <algorithm>
#include <memory>

#include "service/TalLocation.h"
#include "vpn/TrayMenuModel.h"

namespace {

// Counted in bytes of UTF-8, not characters, and for each field by itself, the command's name
// included.
constexpr size_t kMaxField = 1024;
constexpr size_t kMaxFields = 3;

// Deleting the root frees the whole tree. Objects and arrays added to a message belong to it, so
// only the root is held in a Json and the helpers pass plain pointers.
struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Well-formed UTF-8 without control characters (C0, DEL).
bool IsPlainUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte tells how many bytes follow and gives the top bits of the code; each following
    // byte adds six more. C3 A9 starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
    size_t extra = 0;
    unsigned long code = 0;
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + extra and has to lie inside the text; this keeps the
    // loop below from reading past the end of a cut-off character.
    if (i + extra >= text.size())
      return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80)
        return false;
      code = (code << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode.
    const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
    // The table is indexed by the number of following bytes. C0 80 decodes to 0, below the 0x80
    // that a two-byte form must reach, and is refused.
    if (code < least[extra] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
      return false;
    i += extra + 1;
  }
  return true;
}

// Empty fields are kept, and a line without a tab gives one field. Splitting stops at one field
// more than allowed, which is enough for the caller to see that there are too many; the rest of
// the line is dropped.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos || fields.size() > kMaxFields)
      break;
    start = tab + 1;
  }
  return fields;
}

// The command stays at its default; the text in error is what marks the request as refused.
ControlRequest Invalid(const std::string& why) {
  ControlRequest request;
  request.error = why;
  return request;
}

std::string Utf8(const wxString& text) {
  return std::string(text.utf8_str());
}

// cJSON copies the text, so the temporary UTF-8 string may go away after the call.
void AddString(cJSON* object, const char* name, const wxString& text) {
  cJSON_AddStringToObject(object, name, Utf8(text).c_str());
}

void AddStringOrNull(cJSON* object, const char* name, const wxString& text) {
  if (text.empty())
    cJSON_AddNullToObject(object, name);
  else
    AddString(object, name, text);
}

// Numbers of the contract are whole; cJSON holds them as doubles, exact up
// to 2^53.
void AddWhole(cJSON* object, const char* name, uint64_t value) {
  cJSON_AddNumberToObject(object, name, static_cast<double>(value));
}

Json NewMessage(const char* type) {
  Json json(cJSON_CreateObject());
  cJSON_AddNumberToObject(json.get(), "version", kControlVersion);
  cJSON_AddStringToObject(json.get(), "type", type);
  return json;
}

// Unformatted output has no line breaks of its own, and cJSON escapes those inside strings, so the
// newline added here is the only one and ends the message. When printing fails, the line is an
// empty object. The printed text belongs to cJSON's allocator and is freed with cJSON_free.
std::string Line(const Json& json) {
  char* text = cJSON_PrintUnformatted(json.get());
  std::string line = text ? text : "{}";
  cJSON_free(text);
  return line + "\n";
}

cJSON* LocationObject(const TalCountry& country) {
  cJSON* item = cJSON_CreateObject();
  AddString(item, "name", country.name.Str());
  AddString(item, "key", country.key.Str());
  return item;
}

// Returns a new object that the caller must add to a message, or it leaks. The current location is
// recognized by its address, so current has to point into the same list as country. Without extras
// the members favorite and rtt_ms are left out altogether.
cJSON* MenuLocationObject(const TalCountry& country, const TalCountry* current, const LocationExtras* extras) {
  cJSON* item = LocationObject(country);
  AddString(item, "flag", country.flag.Str());
  cJSON_AddBoolToObject(item, "available", country.available);
  cJSON_AddBoolToObject(item, "current", &country == current);
  if (extras) {
    const bool favorite =
        std::find(extras->favorites.begin(), extras->favorites.end(), country.key.Str()) != extras->favorites.end();
    cJSON_AddBoolToObject(item, "favorite", favorite);
    // A negative time means that none is known and is sent as null; 0 is a valid time.
    const long ms = extras->roundTripMs ? extras->roundTripMs(country) : -1;
    if (ms >= 0)
      cJSON_AddNumberToObject(item, "rtt_ms", static_cast<double>(ms));
    else
      cJSON_AddNullToObject(item, "rtt_ms");
  }
  return item;
}

// The region's part of the menu: sub-regions that hold locations, then its
// own locations, in the list's order.
void FillRegion(cJSON* object, const TalRegion& region, const TalCountry* current, const LocationExtras* extras) {
  cJSON* regions = cJSON_AddArrayToObject(object, "regions");
  for (const auto& sub : region.subRegions) {
    // A region without locations anywhere below it would be an empty submenu.
    if (!RegionHasCountries(*sub))
      continue;
    cJSON* child = cJSON_CreateObject();
    AddString(child, "name", sub->name.Str());
    FillRegion(child, *sub, current, extras);
    cJSON_AddItemToArray(regions, child);
  }
  cJSON* locations = cJSON_AddArrayToObject(object, "locations");
  for (const auto& country : region.countries)
    cJSON_AddItemToArray(locations, MenuLocationObject(*country, current, extras));
}

// Case folded the same way whatever the locale (Unicode's folding; on
// Windows the invariant locale's lower case).
std::string Folded(const std::string& utf8) {
#ifdef _WIN32
  const std::wstring wide = wxString::FromUTF8(utf8.c_str(), utf8.size()).ToStdWstring();
  if (wide.empty())
    return {};
  // The first call only asks for the length. The input's length is given explicitly, so the count
  // holds no terminator and the buffer is exactly as long as the result.
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()),
                                 nullptr, 0, nullptr, nullptr, 0);
  std::wstring lower(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  // If the mapping fails, the text is compared as it was typed, without folding, rather than as an
  // empty string.
  if (size <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()),
                                 lower.data(), size, nullptr, nullptr, 0) != size)
    return utf8;
  return std::string(wxString(lower).utf8_str());
#else
  gchar* folded = g_utf8_casefold(utf8.c_str(), static_cast<gssize>(utf8.size()));
  std::string text = folded ? folded : "";
  g_free(folded);
  return text;
#endif
}

// A text shorter than start compares as different, so no length check is needed.
bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// The same order as in FillRegion: sub-regions first, then the region's own locations. The
// pointers are borrowed from the list and hold only as long as it does.
void CollectCountries(const TalRegion& region, std::vector<TalCountry*>& out) {
  for (const auto& sub : region.subRegions)
    CollectCountries(*sub, out);
  for (const auto& country : region.countries)
    out.push_back(country.get());
}

} // namespace

// Expects the line without its newline, which would be refused as a control character. A refused
// request comes back with its error text set. Limits and encoding are checked on all fields before
// a command is looked at, so the branches below only judge the number and meaning of the fields.
ControlRequest ParseControlRequest(const std::string& line) {
  if (line == "Raise") {
    ControlRequest request;
    request.command = ControlCommand::Raise;
    return request;
  }
  if (line.empty())
    return Invalid("empty request");
  const std::vector<std::string> fields = SplitFields(line);
  if (fields.size() > kMaxFields)
    return Invalid("too many fields");
  for (const std::string& field : fields) {
    if (field.size() > kMaxField)
      return Invalid("field too long");
    if (!IsPlainUtf8(field))
      return Invalid("not plain UTF-8 text");
  }
  // takesLocation: the second field is required and names a location. mayFollow: the word "follow"
  // may come last.
  struct Known {
    const char* name;
    ControlCommand command;
    bool takesLocation;
    bool mayFollow;
  };
  static const Known known[] = {
      {"status", ControlCommand::Status, false, false},
      {"follow", ControlCommand::Follow, false, false},
      {"locations", ControlCommand::Locations, false, false},
      {"connect", ControlCommand::Connect, true, true},
      {"disconnect", ControlCommand::Disconnect, false, true},
      {"reconnect", ControlCommand::Reconnect, false, true},
      {"network-test", ControlCommand::NetworkTest, false, false},
      {"show", ControlCommand::Show, false, false},
      {"quit", ControlCommand::Quit, false, false},
      {"allow-traffic", ControlCommand::AllowTraffic, false, false},
  };
  // The commands whose fields are texts of their own.
  if (fields[0] == "search") {
    // A missing or empty text is reported before a surplus field: "search" alone gives "no text",
    // a third field after a text gives "unexpected argument".
    if (fields.size() != 2 || fields[1].empty())
      return Invalid(fields.size() < 2 || fields[1].empty() ? "no text" : "unexpected argument");
    ControlRequest request;
    request.command = ControlCommand::Search;
    request.text = fields[1];
    return request;
  }
  if (fields[0] == "find") {
    if (fields.size() > 2)
      return Invalid("unexpected argument");
    ControlRequest request;
    request.command = ControlCommand::Find;
    // The text is optional here, unlike for search; "find" with an empty second field is the same
    // as "find" alone.
    if (fields.size() == 2)
      request.text = fields[1];
    return request;
  }
  if (fields[0] == "favorite") {
    ControlRequest request;
    request.command = ControlCommand::Favorite;
    if (fields.size() == 2 && fields[1] == "list") {
      request.action = "list";
      return request;
    }
    if (fields.size() == 3 && (fields[1] == "add" || fields[1] == "remove") && !fields[2].empty()) {
      request.action = fields[1];
      request.location = fields[2];
      return request;
    }
    return Invalid("favorite takes add LOCATION, remove LOCATION or list");
  }
  for (const Known& k : known) {
    if (fields[0] != k.name)
      continue;
    ControlRequest request;
    request.command = k.command;
    // Index of the first field that is not yet used up. For "connect", a location and "follow" it
    // becomes 2, and 2 + 1 equals the three fields. In "connect" with just "follow", that word is
    // taken as the location.
    size_t next = 1;
    if (k.takesLocation) {
      if (fields.size() < 2 || fields[1].empty())
        return Invalid("no location");
      request.location = fields[1];
      next = 2;
    }
    if (next < fields.size()) {
      if (!k.mayFollow || fields[next] != "follow" || next + 1 != fields.size())
        return Invalid("unexpected argument");
      request.follow = true;
    }
    return request;
  }
  return Invalid("unknown command");
}

// The counterpart of ParseControlRequest, which reads the result back once the newline is taken
// off. Location and text go in unescaped, so they must hold neither tabs nor line breaks.
std::string FormatControlRequest(const ControlRequest& request) {
  // Picked by the command's numeric value: the order here must be that of the enumerators, and a
  // new command needs its name at the same position.
  const char* names[] = {"",        "Raise",         "status",    "follow",       "locations",
                         "connect", "disconnect",    "reconnect", "network-test", "show",
                         "quit",    "allow-traffic", "search",    "favorite",     "find"};
  std::string line = names[static_cast<int>(request.command)];
  if (request.command == ControlCommand::Connect)
    line += "\t" + request.location;
  if (request.command == ControlCommand::Search || (request.command == ControlCommand::Find && !request.text.empty()))
    line += "\t" + request.text;
  if (request.command == ControlCommand::Favorite) {
    line += "\t" + request.action;
    if (request.action != "list")
      line += "\t" + request.location;
  }
  // Written for whatever command has the flag set, while the parser takes it only after connect,
  // disconnect and reconnect.
  if (request.follow)
    line += "\tfollow";
  return line + "\n";
}

// The byte counts are left out on purpose of the comparison: traffic alone does not make two
// statuses differ. The countdown is compared, so each second of a retry pause does.
bool ControlStatus::ShowsSame(const ControlStatus& o) const {
  return state == o.state && running == o.running && signingIn == o.signingIn && hasLocation == o.hasLocation &&
         locationName == o.locationName && locationKey == o.locationKey && since == o.since && user == o.user &&
         lastError == o.lastError && trafficBlocked == o.trafficBlocked && text == o.text && retryIn == o.retryIn;
}

// The order of the checks matters: a program that is closing reports that whatever its connection
// state, and a sign-in under way counts only while the state waits for it.
const char* ControlStateName(const ControlStatus& status) {
  if (!status.running)
    return "shutting-down";
  if (status.signingIn && status.state == WaitingForLogin)
    return "signing-in";
  switch (status.state) {
  case Connected:
    return "connected";
  case Connecting:
    return "connecting";
  case ShuttingDown:
    return "disconnecting";
  case Disconnected:
    return "disconnected";
  case WaitingForLogin:
    return "signed-out";
  case Working:
    break;
  }
  return "starting";
}

// Apart from reason, which is left out when null, the same members are present in each status; a
// value that is not known is null, so a reader can tell it from zero or an empty text.
std::string ControlStatusJson(const ControlStatus& status, const char* reason) {
  Json json = NewMessage("status");
  if (reason)
    cJSON_AddStringToObject(json.get(), "reason", reason);
  cJSON_AddStringToObject(json.get(), "state", ControlStateName(status));
  AddString(json.get(), "text", status.text);
  if (status.hasLocation) {
    cJSON* location = cJSON_AddObjectToObject(json.get(), "location");
    AddString(location, "name", status.locationName);
    AddString(location, "key", status.locationKey);
  } else {
    cJSON_AddNullToObject(json.get(), "location");
  }
  if (status.since > 0)
    AddWhole(json.get(), "since", static_cast<uint64_t>(status.since));
  else
    cJSON_AddNullToObject(json.get(), "since");
  AddWhole(json.get(), "bytes_in", status.bytesIn);
  AddWhole(json.get(), "bytes_out", status.bytesOut);
  AddStringOrNull(json.get(), "user", status.user);
  AddStringOrNull(json.get(), "last_error", status.lastError);
  cJSON_AddBoolToObject(json.get(), "traffic_blocked", status.trafficBlocked);
  // The countdown has a meaning only while a connection is being attempted; in other states a
  // leftover number is not sent.
  if (status.retryIn > 0 && status.running && status.state == Connecting)
    AddWhole(json.get(), "retry_in", static_cast<uint64_t>(status.retryIn));
  else
    cJSON_AddNullToObject(json.get(), "retry_in");
  return Line(json);
}

std::string ControlLocationsJson(const TalRegion& root, const TalCountry* current,
                                 const std::vector<wxString>& recentKeys, const LocationExtras& extras) {
  Json json = NewMessage("locations");
  // Filled into the message itself, so the root's regions and locations are top-level members and
  // the root's name does not appear.
  FillRegion(json.get(), root, current, &extras);
  cJSON* favorites = cJSON_AddArrayToObject(json.get(), "favorites");
  // Saved keys may no longer be in the list; such entries are skipped here, whereas
  // ControlFavoritesJson names them. Each entry gets an object of its own, since a cJSON item can
  // have only one parent.
  for (const wxString& key : extras.favorites)
    if (const TalCountry* country = FindLocationByKey(root, key))
      cJSON_AddItemToArray(favorites, MenuLocationObject(*country, current, &extras));
  cJSON* recent = cJSON_AddArrayToObject(json.get(), "recent");
  for (const wxString& key : recentKeys)
    if (const TalCountry* country = FindLocationByKey(root, key))
      cJSON_AddItemToArray(recent, MenuLocationObject(*country, current, &extras));
  if (extras.fastest)
    cJSON_AddItemToObject(json.get(), "fastest", MenuLocationObject(*extras.fastest, current, &extras));
  else
    cJSON_AddNullToObject(json.get(), "fastest");
  return Line(json);
}

std::string ControlSearchJson(const wxString& text, const std::vector<std::pair<const TalCountry*, wxString>>& matches,
                              const TalCountry* current, const LocationExtras& extras) {
  Json json = NewMessage("search");
  AddString(json.get(), "text", text);
  cJSON* list = cJSON_AddArrayToObject(json.get(), "matches");
  // The matches keep the caller's order, and their locations must not be null.
  for (const auto& [country, regionPath] : matches) {
    cJSON* item = MenuLocationObject(*country, current, &extras);
    AddString(item, "region", regionPath);
    cJSON_AddItemToArray(list, item);
  }
  return Line(json);
}

std::string ControlFavoritesJson(const TalRegion& root, const TalCountry* current, const LocationExtras& extras) {
  Json json = NewMessage("favorites");
  cJSON* list = cJSON_AddArrayToObject(json.get(), "favorites");
  cJSON* missing = cJSON_AddArrayToObject(json.get(), "missing");
  // A key without a location goes to missing as the bare key, so the user can still see and remove
  // it.
  for (const wxString& key : extras.favorites) {
    if (const TalCountry* country = FindLocationByKey(root, key))
      cJSON_AddItemToArray(list, MenuLocationObject(*country, current, &extras));
    else
      cJSON_AddItemToArray(missing, cJSON_CreateString(Utf8(key).c_str()));
  }
  return Line(json);
}

// A null location is written as null, while a null changed leaves the member out: it is then no
// part of this command's answer.
std::string ControlResultJson(const char* command, const TalCountry* location, const bool* changed) {
  Json json = NewMessage("result");
  cJSON_AddStringToObject(json.get(), "command", command);
  cJSON_AddBoolToObject(json.get(), "ok", true);
  if (location)
    cJSON_AddItemToObject(json.get(), "location", LocationObject(*location));
  else
    cJSON_AddNullToObject(json.get(), "location");
  if (changed)
    cJSON_AddBoolToObject(json.get(), "changed", *changed);
  return Line(json);
}

std::string ControlErrorJson(const char* command, const char* code, const wxString& message,
                             const std::vector<const TalCountry*>& candidates) {
  Json json = NewMessage("error");
  cJSON_AddStringToObject(json.get(), "command", command);
  cJSON_AddStringToObject(json.get(), "error", code);
  AddString(json.get(), "message", message);
  // Present even when empty, so a reader need not test for it. Candidates carry only name and key,
  // enough to ask again for the right one.
  cJSON* list = cJSON_AddArrayToObject(json.get(), "candidates");
  for (const TalCountry* country : candidates)
    cJSON_AddItemToArray(list, LocationObject(*country));
  return Line(json);
}

// Each item is a whole message on its own line, so results can be sent one at a time.
std::string ControlTestItemJson(int index, const wxString& name, const char* status, const wxString& message) {
  Json json = NewMessage("network-test-item");
  cJSON_AddNumberToObject(json.get(), "index", index);
  AddString(json.get(), "name", name);
  cJSON_AddStringToObject(json.get(), "status", status);
  AddString(json.get(), "message", message);
  return Line(json);
}

std::string ControlTestEndJson(bool ok, bool completed) {
  Json json = NewMessage("network-test-end");
  cJSON_AddBoolToObject(json.get(), "ok", ok);
  cJSON_AddBoolToObject(json.get(), "completed", completed);
  return Line(json);
}

// Tries ever looser tests and lets the first one with a hit decide: equal key, equal name, then
// the start of either. With the keys "de" and "de-ber", typing "DE" finds "de" although both start
// that way. The pointers returned belong to the list.
LocationMatch MatchLocation(const TalRegion& root, const wxString& typed) {
  LocationMatch match;
  std::vector<TalCountry*> all;
  CollectCountries(root, all);
  struct Folds {
    std::string key, name;
  };
  // Runs parallel to all: the same index means the same location. Folding once here spares doing
  // it again for each test.
  std::vector<Folds> folds;
  for (const TalCountry* country : all)
    folds.push_back({Folded(country->key.Utf8()), Folded(country->name.Utf8())});
  const std::string wanted = Folded(std::string(typed.utf8_str()));
  auto pick = [&](auto&& test) {
    std::vector<TalCountry*> found;
    for (size_t i = 0; i < all.size(); ++i)
      if (test(folds[i]))
        found.push_back(all[i]);
    return found;
  };
  const std::vector<std::vector<TalCountry*>> tiers = {
      pick([&](const Folds& f) { return f.key == wanted; }),
      pick([&](const Folds& f) { return f.name == wanted; }),
      pick([&](const Folds& f) { return StartsWith(f.key, wanted) || StartsWith(f.name, wanted); }),
  };
  for (const auto& tier : tiers) {
    if (tier.empty())
      continue;
    if (tier.size() == 1) {
      match.kind = LocationMatch::Found;
      match.location = tier.front();
      return match;
    }
    // Several hits in the stricter test are not settled by a looser one; the user has to choose.
    match.kind = LocationMatch::Ambiguous;
    match.candidates.assign(tier.begin(), tier.end());
    return match;
  }
  // Text found only in the middle of a key or name gives suggestions, not a match: kind keeps its
  // default even for a single hit. Typing "ber" suggests "de-ber" without choosing it.
  if (!wanted.empty()) {
    for (size_t i = 0; i < all.size(); ++i)
      if (folds[i].key.find(wanted) != std::string::npos || folds[i].name.find(wanted) != std::string::npos)
        match.candidates.push_back(all[i]);
  }
  return match;
}
