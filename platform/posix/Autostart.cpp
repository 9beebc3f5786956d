/*
 * Manages one desktop entry per name in the user's autostart folder by reading and rewriting its
 * text. The status check parses the entry's main group for the keys that switch it off, enabling
 * builds the text from a template or a minimal entry and swaps it in by rename, and disabling
 * unlinks it. No state is kept between calls: the folder is worked out afresh each time, so the
 * file on disk is the only record.
 */
#include "platform/Autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Folders.h"

namespace platform {

namespace {

std::string EntryPath(const std::string& name) {
  const std::string folder = AutostartFolder();
  return folder.empty() ? std::string() : folder + "/" + name + ".desktop";
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return {};
  // For " a b\r", first is 1 and the last kept index is 3, so the length is 3 and "a b" comes
  // back.
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The value of key in the [Desktop Entry] group; found tells whether it is there.
std::string EntryValue(const std::string& text, const std::string& key, bool* found) {
  std::istringstream lines(text);
  bool inEntry = false;
  *found = false;
  for (std::string line; std::getline(lines, line);) {
    line = Trimmed(line);
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const size_t equals = line.find('=');
    // Keys outside the main group are skipped, and the first match wins. A commented line such as
    // "#Hidden=true" yields the key "#Hidden" and so never matches.
    if (!inEntry || equals == std::string::npos || Trimmed(line.substr(0, equals)) != key)
      continue;
    *found = true;
    // The split is at the first '=', so "Exec=env A=1 x" gives "env A=1 x".
    return Trimmed(line.substr(equals + 1));
  }
  return {};
}

// text with its Exec (and TryExec) lines of the [Desktop Entry] group
// replaced by exec.
std::string WithExec(const std::string& text, const std::string& exec) {
  std::istringstream lines(text);
  std::string out;
  bool inEntry = false, written = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string trimmed = Trimmed(line);
    if (!trimmed.empty() && trimmed[0] == '[') {
      // The main group is ending without an Exec line, so one is added before the next header; any
      // later and it would belong to the wrong group.
      if (inEntry && !written) {
        out += "Exec=" + exec + "\n";
        written = true;
      }
      inEntry = trimmed == "[Desktop Entry]";
    } else if (inEntry) {
      const std::string key = Trimmed(trimmed.substr(0, trimmed.find('=')));
      // Dropped because desktops ignore an entry whose TryExec program is not found, and the
      // template's value need not fit the program given here.
      if (key == "TryExec")
        continue;
      if (key == "Exec") {
        // The first Exec is replaced in place and further ones are dropped, leaving one in the
        // group.
        if (!written)
          out += "Exec=" + exec + "\n";
        written = true;
        continue;
      }
    }
    out += line + "\n";
  }
  // Reached when the main group runs to the end of the text without an Exec, as in the plain entry
  // built by EnableAutostart.
  if (!written)
    out += "Exec=" + exec + "\n";
  return out;
}

bool ReadText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  // An empty file counts as read, with empty text.
  return !in.bad();
}

void SetError(std::string* error, const std::string& text) {
  if (error)
    *error = text;
}

} // namespace

std::string AutostartFolder() {
  const std::string config = UserConfigDir();
  return config.empty() ? std::string() : config + "/autostart";
}

bool IsAutostartEnabled(const std::string& name) {
  const std::string path = EntryPath(name);
  std::string text;
  if (path.empty() || !ReadText(path, text))
    return false;
  bool found = false;
  if (EntryValue(text, "Hidden", &found) == "true")
    return false;
  if (EntryValue(text, "X-GNOME-Autostart-enabled", &found) == "false")
    return false;
  // An entry without an Exec key has nothing to start; each call resets found, so only this lookup
  // decides the result.
  EntryValue(text, "Exec", &found);
  return found;
}

std::string QuoteExecArgument(const std::string& argument) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  std::string escaped;
  // An empty argument has to become "" or it would vanish from the line.
  bool quote = argument.empty();
  for (char c : argument) {
    if (strchr(kReserved, c))
      quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      escaped += '\\';
    escaped += c;
    // '%' starts a field code in Exec lines. It does not force quotes: "50%" becomes 50%%, while
    // "a$b" becomes "a\$b" inside quotes.
    if (c == '%')
      escaped += '%';
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

bool EnableAutostart(const std::string& name, const std::string& program, const std::string& templatePath,
                     std::string* error) {
  const std::string folder = AutostartFolder();
  if (folder.empty()) {
    SetError(error, "no configuration folder");
    return false;
  }
  // The folder is the user's; only the entry is ours.
  for (size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
    const std::string part = pos == std::string::npos ? folder : folder.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      SetError(error, part + ": " + strerror(errno));
      return false;
    }
    if (pos == std::string::npos)
      break;
  }
  std::string text;
  if (templatePath.empty() || !ReadText(templatePath, text) || text.find("[Desktop Entry]") == std::string::npos)
    text = "[Desktop Entry]\nType=Application\nName=" + name + "\n";
  text = WithExec(text, QuoteExecArgument(program));

  // Written beside and renamed over, so a reader never sees half an entry.
  const std::string path = folder + "/" + name + ".desktop";
  const std::string temporary = path + ".new";
  // A leftover temporary file is truncated and reused, but a link at that name makes the open
  // fail.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetError(error, temporary + ": " + strerror(errno));
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once because close may change errno.
  const int writeError = errno;
  // close comes first so the descriptor is released even after a failed write; rename runs only
  // when both succeeded, leaving the old entry intact otherwise.
  if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    SetError(error, path + ": " + strerror(written ? errno : writeError));
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool DisableAutostart(const std::string& name, std::string* error) {
  const std::string path = EntryPath(name);
  if (path.empty())
    return true;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    SetError(error, path + ": " + strerror(errno));
    return false;
  }
  return true;
}

} // namespace platform
