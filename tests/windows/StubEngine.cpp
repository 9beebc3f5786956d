// A scriptable stand-in for the engine sorvanevpn.exe, for the client's tests
// on Windows (never shipped); tests/helpers/fake-engine's counterpart. It
// tunnels nothing: it takes the engine's command line, writes the status
// file the same way (replaced whole, every --status interval and at once on
// every change) and stops when the exit event named by --service is set:
// "SIGTERM received, process exiting" as the last log line, exit code 0.
// What happens in between comes from the file SORVANE_FAKE_ENGINE_SCRIPT
// names, one step a line (blank lines and lines starting with # skipped):
//   state NAME          the state becomes NAME ("STATE,NAME"); written at once
//   traffic READ WRITE  the TUN/TAP read and write counters become these
//   log TEXT            appends TEXT to the engine log
//   sleep SECONDS       waits (a stop request still ends the engine)
//   exit N              ends with exit code N
//   wait-stop           waits for the exit event, then stops
// Without a script, or at its end, it waits for a stop.
//
// "--kill-switch status|lift" is answered from the file
// SORVANE_FAKE_KILL_SWITCH names (first line printed; lift writes "open"
// first); without the file it ends with 5, as the engine does without its
// service. SORVANE_FAKE_ENGINE_ARGS names a file that gets the arguments,
// one a line. A command line the engine would refuse ends with 2 and a log
// line naming the problem; so does an --up script that is missing or whose
// path holds a blank (the engine splits its script's command at blanks).
//
// For the tests, not the engine contract: "--signal-event NAME" sets the
// named event NAME and ends with 0; "--wait-window CLASS SECONDS" ends with
// 0 once a top-level window of that class exists (wine's tray,
// "Shell_TrayWnd"), with 1 when none came in time; "--tray-icon SECONDS"
// shows an icon in the notification area for that long (wine's tray may
// drop the first icon after its start: the tests spend it here).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/NamedEvent.h"

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1)
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(size > 0 ? size - 1 : 0, L'\0');
  if (size > 1)
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  return out;
}

std::string Variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? Utf8(value) : std::string();
}

bool WriteWhole(const std::string& path, const std::string& text) {
  FILE* file = _wfopen(Wide(path).c_str(), L"wb");
  if (!file)
    return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  FILE* file = _wfopen(Wide(path).c_str(), L"rb");
  if (!file)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

// Option: number of values; -1 for a run of words not starting with "--".
const std::map<std::string, int> kArity = {
    {"--remap-usr1", 1}, {"--log", 1},          {"--config", 1},        {"--auth-user-pass", 1},
    {"--remote", 1},     {"--port", 1},         {"--service", 2},       {"--socks-proxy", 2},
    {"--status", 2},     {"--keepalive", 2},    {"--redirect-gateway", -1}, {"--route-delay", -1},
    {"--tap-sleep", 1},  {"--register-dns", 0}, {"--dhcp-release", 0},  {"--dhcp-renew", 0},
    {"--show-net-up", 0}, {"--script-security", 1}, {"--up", 1},        {"--verb", 1},
};

using Options = std::map<std::string, std::vector<std::string>>;

// Empty when the command line is one the engine takes; else the problem.
std::string Parse(const std::vector<std::string>& args, Options& options) {
  for (size_t i = 0; i < args.size();) {
    const std::string name = args[i++];
    const auto arity = kArity.find(name);
    if (arity == kArity.end())
      return "unknown option \"" + name + "\"";
    std::vector<std::string> values;
    if (arity->second < 0) {
      while (i < args.size() && args[i].rfind("--", 0) != 0)
        values.push_back(args[i++]);
    } else {
      if (i + arity->second > args.size())
        return name + " needs " + std::to_string(arity->second) + " value(s)";
      values.assign(args.begin() + i, args.begin() + i + arity->second);
      i += arity->second;
    }
    options[name] = values;
  }
  for (const char* required : {"--log", "--config", "--auth-user-pass", "--remote", "--port", "--service", "--status"})
    if (!options.count(required))
      return std::string("missing option ") + required;
  const std::string& port = options["--port"][0];
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535)
    return "--port: \"" + port + "\" is not a port from 1 to 65535";
  if (options.count("--up")) {
    const std::string& script = options["--up"][0];
    if (!options.count("--script-security") || options["--script-security"][0] != "2")
      return "--up without --script-security 2";
    if (script.find(' ') != std::string::npos)
      return "--up: the script's path holds a blank: " + script;
    if (GetFileAttributesW(Wide(script).c_str()) == INVALID_FILE_ATTRIBUTES)
      return "--up: no script at " + script;
  }
  return std::string();
}

class Engine {
public:
  Engine(Options& options, platform::NamedEvent& stop) : m_stop(stop) {
    m_log = options["--log"][0];
    m_status = options["--status"][0];
    const std::string& interval = options["--status"][1];
    m_interval = interval.find_first_not_of("0123456789") == std::string::npos && !interval.empty()
                     ? std::max(1, std::atoi(interval.c_str()))
                     : 2;
    WriteWhole(m_log, "");
  }

  void Log(const std::string& text) {
    char stamp[32];
    const time_t now = time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", localtime(&now));
    const std::string old = ReadWhole(m_log).value_or("");
    WriteWhole(m_log, old + stamp + text + "\r\n");
  }

  // Replaced whole: a reader never sees half a file.
  void WriteStatus() {
    std::string text =
        "TUN/TAP read bytes," + std::to_string(m_read) + "\nTUN/TAP write bytes," + std::to_string(m_write) + "\n";
    if (!m_state.empty())
      text += "STATE," + m_state + "\n";
    const std::string temp = m_status + ".stand-in";
    if (WriteWhole(temp, text))
      MoveFileExW(Wide(temp).c_str(), Wide(m_status).c_str(), MOVEFILE_REPLACE_EXISTING);
  }

  // False when a stop came first; the status is rewritten meanwhile.
  bool Wait(double seconds) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    for (;;) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline)
        return !m_stop.IsSignalled();
      const ULONGLONG slice = std::min<ULONGLONG>(deadline - now, m_interval * 1000ULL);
      if (m_stop.Wait(static_cast<int>(slice)))
        return false;
      WriteStatus();
    }
  }

  int Finish() {
    Log("SIGTERM received, process exiting");
    return 0;
  }

  int Run(const std::string& script) {
    WriteStatus();
    size_t start = 0;
    int number = 0;
    while (start < script.size()) {
      size_t end = script.find('\n', start);
      if (end == std::string::npos)
        end = script.size();
      std::string line = script.substr(start, end - start);
      start = end + 1;
      ++number;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
      const size_t first = line.find_first_not_of(' ');
      if (first == std::string::npos || line[first] == '#')
        continue;
      line = line.substr(first);
      const size_t blank = line.find(' ');
      const std::string word = line.substr(0, blank);
      const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
      if (m_stop.IsSignalled())
        return Finish();
      if (word == "state") {
        m_state = rest;
        WriteStatus();
      } else if (word == "traffic") {
        std::sscanf(rest.c_str(), "%llu %llu", &m_read, &m_write);
        WriteStatus();
      } else if (word == "log") {
        Log(rest);
      } else if (word == "sleep") {
        if (!Wait(std::atof(rest.c_str())))
          return Finish();
      } else if (word == "exit") {
        Log("stand-in engine: exit " + rest);
        return std::atoi(rest.c_str());
      } else if (word == "wait-stop") {
        break;
      } else {
        Log("stand-in engine: script line " + std::to_string(number) + " not understood: " + line);
        return 2;
      }
    }
    while (Wait(3600)) {
    }
    return Finish();
  }

private:
  platform::NamedEvent& m_stop;
  std::string m_log;
  std::string m_status;
  int m_interval = 2;
  std::string m_state;
  unsigned long long m_read = 0;
  unsigned long long m_write = 0;
};

int KillSwitch(const std::string& action) {
  const std::string state = Variable(L"SORVANE_FAKE_KILL_SWITCH");
  if (state.empty() || !ReadWhole(state)) {
    std::fprintf(stderr, "sorvanevpn: the VPN service is unreachable\n");
    return 5;
  }
  if (action == "lift")
    WriteWhole(state, "open\n");
  const std::string text = ReadWhole(state).value_or("");
  std::printf("%s\n", text.substr(0, text.find_first_of("\r\n")).c_str());
  return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(Utf8(argv[i]));
  if (args.size() == 2 && args[0] == "--kill-switch" && (args[1] == "status" || args[1] == "lift"))
    return KillSwitch(args[1]);
  if (args.size() == 2 && args[0] == "--signal-event") {
    platform::NamedEvent event(args[1]);
    return event.Open() && event.Signal() ? 0 : 1;
  }
  if (args.size() == 3 && args[0] == "--wait-window") {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::atoi(args[2].c_str())) * 1000;
    while (!FindWindowW(Wide(args[1]).c_str(), nullptr)) {
      if (GetTickCount64() >= deadline)
        return 1;
      Sleep(100);
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == "--tray-icon") {
    HWND window = CreateWindowW(L"STATIC", L"stand-in", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = window;
    icon.uID = 1;
    icon.uFlags = NIF_ICON | NIF_TIP;
    icon.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wcscpy(icon.szTip, L"stand-in");
    const bool shown = Shell_NotifyIconW(NIM_ADD, &icon);
    Sleep(static_cast<DWORD>(std::atoi(args[1].c_str())) * 1000);
    Shell_NotifyIconW(NIM_DELETE, &icon);
    DestroyWindow(window);
    return shown ? 0 : 1;
  }
  const std::string record = Variable(L"SORVANE_FAKE_ENGINE_ARGS");
  if (!record.empty()) {
    std::string text;
    for (const std::string& arg : args)
      text += arg + "\n";
    WriteWhole(record, text);
  }
  Options options;
  const std::string problem = Parse(args, options);
  if (!problem.empty()) {
    if (options.count("--log"))
      WriteWhole(options["--log"][0], "stand-in engine: " + problem + "\r\n");
    std::fprintf(stderr, "sorvanevpn: %s\n", problem.c_str());
    return 2;
  }
  platform::NamedEvent stop(options["--service"][0]);
  if (!stop.Open()) {
    std::fprintf(stderr, "sorvanevpn: no exit event %s\n", options["--service"][0].c_str());
    return 1;
  }
  Engine engine(options, stop);
  const std::string scriptPath = Variable(L"SORVANE_FAKE_ENGINE_SCRIPT");
  const std::string script = scriptPath.empty() ? std::string() : ReadWhole(scriptPath).value_or("");
  return engine.Run(script);
}
