// The scrambled copy of the last good list, read back as the sign-in does
// when the server can't be reached. The input is the cache file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "FuzzFramework.h"
#include "service/KXLocationList.h"

namespace {

// One folder for the process; every run rewrites the one file in it.
const std::string& UserFolder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/sorvane-cache-fuzz-XXXXXX";
    if (!mkdtemp(path.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return path + "/";
  }();
  return folder;
}

void RemoveFolder() {
  unlink((UserFolder() + kLocationCacheName).c_str());
  rmdir(UserFolder().c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  UserFolder();
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  const std::string bytes = fuzz::Bytes(data, size);
  fuzz::Check(ScrambleLocationCache(ScrambleLocationCache(bytes)) == bytes, "scrambling twice gives the bytes back");

  const std::string path = UserFolder() + kLocationCacheName;
  FILE* file = std::fopen(path.c_str(), "wb");
  fuzz::Check(file != nullptr, "the cache file can be written");
  fuzz::Check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fclose(file) == 0,
              "the cache file is written whole");

  // An empty reply is what an unreachable server leaves: the cache stands in.
  fuzz::MemorySettings settings;
  LocationState state;
  const bool installed =
      ParseProxiesList(state, settings.Get(), wxString::FromUTF8(UserFolder()), wxString(), true, true);

  const std::string plain = ScrambleLocationCache(bytes);
  int counter = TAL_CountryBase;
  const bool parsed = ParseLocationDocument(wxString::FromUTF8(plain.data(), plain.size()), counter) != nullptr;
  fuzz::Check(installed == parsed, "a fresh cache is used exactly when its list parses");
  return 0;
}
