// The engine's status file, read from disk the way the monitor reads it
// (UTF-8, else Latin-1), then every state looked up for the progress text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "FuzzFramework.h"
#include "vpn/StatusMonitor.h"

namespace {

const std::string& StatusPath() {
  // Made on the first call and kept for the process. mkdtemp writes the real name over the XXXXXX,
  // so it needs the string's own buffer.
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/sorvane-status-fuzz-XXXXXX";
    if (!mkdtemp(folder.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return folder + "/sorvanevpn-status.log";
  }();
  return path;
}

// The file goes first because rmdir removes only an empty folder.
void RemoveFolder() {
  unlink(StatusPath().c_str());
  rmdir(StatusPath().substr(0, StatusPath().rfind('/')).c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  // The path must exist before atexit registers RemoveFolder: exit handlers and static destructors
  // run in reverse order, so the string is still alive when RemoveFolder reads it.
  StatusPath();
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  // Mode "wb" truncates, so a short input doesn't keep the tail of a longer one before it.
  FILE* file = std::fopen(StatusPath().c_str(), "wb");
  fuzz::Check(file != nullptr, "the status file can be written");
  fuzz::Check(std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0, "the status file is written whole");

  const std::optional<wxString> text = ReadEngineStatusFile(wxString::FromUTF8(StatusPath()));
  fuzz::Check(text.has_value(), "a readable status file gives its text");

  const EngineStatusReading reading = ParseEngineStatus(*text);
  for (const wxString& state : reading.states) {
    if (const std::optional<wxString> progress = ProgressTextForState(state))
      fuzz::Check(progress->EndsWith("%"), "progress is a percentage");
  }
  return 0;
}
