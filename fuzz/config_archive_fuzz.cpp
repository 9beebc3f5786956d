// The configuration archive, unpacked into a fresh temporary user folder
// that sits a few levels deep in a temporary root; afterwards nothing may
// exist outside the user folder and nothing inside it may be a link, a
// leftover staging folder or a file others can read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FuzzFramework.h"
#include "service/KXConfigArchive.h"

namespace {

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* item = readdir(dir)) {
      const std::string name = item->d_name;
      if (name != "." && name != "..")
        names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

void CheckUnpacked(const std::string& path, bool top) {
  for (const std::string& name : Names(path)) {
    const std::string child = path + "/" + name;
    struct stat st;
    fuzz::Check(lstat(child.c_str(), &st) == 0, "an unpacked name can be looked at");
    fuzz::Check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "only files and folders are unpacked");
    fuzz::Check(!top || name.rfind(kx::config::kStagingPrefix, 0) != 0, "no staging folder is left behind");
    if (S_ISREG(st.st_mode))
      fuzz::Check((st.st_mode & 077) == 0, "unpacked files are owner-only");
    else
      CheckUnpacked(child, false);
  }
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    for (const std::string& name : Names(path))
      RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  const char* base = std::getenv("TMPDIR");
  std::string root = std::string(base && *base ? base : "/tmp") + "/sorvane-archive-fuzz-XXXXXX";
  fuzz::Check(mkdtemp(root.data()) != nullptr, "a temporary root can be made");
  // Steps up with ".." from the user folder stay inside the root.
  const std::string user = root + "/a/b/c/user";
  for (const std::string& folder : {root + "/a", root + "/a/b", root + "/a/b/c", user})
    fuzz::Check(mkdir(folder.c_str(), 0700) == 0, "the user folder can be made");
  const std::string archive = root + "/archive.zip";
  FILE* file = std::fopen(archive.c_str(), "wb");
  fuzz::Check(file != nullptr, "the archive can be written");
  fuzz::Check(std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0, "the archive is written whole");

  // Small limits: the same checks, without writing megabytes per input.
  kx::config::UnpackLimits limits;
  limits.maxEntries = 64;
  limits.maxEntryBytes = 256u << 10;
  limits.maxTotalBytes = 1u << 20;
  const kx::config::UnpackResult result =
      kx::config::UnpackArchive(wxString::FromUTF8(archive), wxString::FromUTF8(user + "/"), limits);

  fuzz::Check(Names(root) == std::set<std::string>{"a", "archive.zip"}, "nothing is written beside the archive");
  fuzz::Check(Names(root + "/a") == std::set<std::string>{"b"}, "nothing is written above the user folder");
  fuzz::Check(Names(root + "/a/b") == std::set<std::string>{"c"}, "nothing is written above the user folder");
  fuzz::Check(Names(root + "/a/b/c") == std::set<std::string>{"user"}, "nothing is written above the user folder");
  fuzz::Check(result.readable || Names(user).empty(), "an unreadable archive unpacks nothing");
  CheckUnpacked(user, true);

  RemoveTree(root);
  return 0;
}
