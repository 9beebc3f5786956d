#include "service/KXConfigArchive.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/wxcrt.h>
#include <wx/zipstrm.h>

#include "base/KXVersion.h"
#include "platform/OsInfo.h"
#include "platform/PrivateFile.h"
#include "service/ServiceUrls.h"

namespace kx::config {

wxString OsQueryValue() {
  int major = 0, minor = 0, micro = 0;
  wxGetOsVersion(&major, &minor, &micro);
  return wxString(platform::IsWindowsFamily() ? "WIN" : "LINUX") + "_" +
         wxString::Format("%d.%d.%d", major, minor, micro);
}

wxString BuildConfigPath(const wxString& user, const wxString& password, const std::string& digest,
                         const wxString& os) {
  return "/api/vpn_config/" + EncodePathSegment(user) + "/" + EncodePathSegment(password) + "/" +
         wxString::FromUTF8(digest.c_str()) + "?os=" + os + "&version=" + KX_VERSION_SHORT;
}

bool StoreArchive(const wxString& userFolder, const std::string& bytes) {
  const wxString path = userFolder + kArchiveName;
  const wxString backup = path + ".backup";
  const bool hadArchive = wxFileExists(path);
  if (hadArchive && !wxRenameFile(path, backup, true))
    return false;
  bool ok = false;
  if (FILE* file = platform::OpenPrivateStream(std::string(path.utf8_str()))) {
    ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = fflush(file) == 0 && ok;
    ok = fclose(file) == 0 && ok;
  }
  if (!ok) {
    // A half-written archive must not replace the one that worked.
    wxRemoveFile(path);
    if (hadArchive)
      wxRenameFile(backup, path, true);
  }
  return ok;
}

namespace {

// Names that would leave the user folder are not unpacked.
bool IsSafeEntryName(const wxString& name) {
  if (name.empty() || name.StartsWith("/") || name.StartsWith("\\") || (name.length() > 1 && name[1] == ':'))
    return false;
  wxStringTokenizer parts(name, "/\\");
  while (parts.HasMoreTokens()) {
    if (parts.GetNextToken() == "..")
      return false;
  }
  return true;
}

enum class Written { Ok, NoFolder, TooLarge, Failed };

// UTF-8 paths as the file system library takes them on every system.
std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The folder and everything in it; links in it are removed, not followed.
void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(FsPath(path), ignored);
}

// Copies the entry's data into a new owner-only file at target (never
// through a link), at most limit bytes; written counts what was copied.
Written WriteEntry(wxZipInputStream& zip, const std::string& target, uint64_t limit, uint64_t& written) {
  platform::PrivateFile out;
  const platform::PrivateOpen opened = out.Open(target, true);
  if (opened != platform::PrivateOpen::Ok)
    return opened == platform::PrivateOpen::NoFolder ? Written::NoFolder : Written::Failed;
  char buffer[16384];
  Written outcome = Written::Ok;
  written = 0;
  for (;;) {
    zip.Read(buffer, sizeof buffer);
    const size_t n = zip.LastRead();
    if (n == 0)
      break;
    if (written + n > limit) {
      outcome = Written::TooLarge;
      break;
    }
    if (!out.Write(buffer, n)) {
      outcome = Written::Failed;
      break;
    }
    written += n;
  }
  // A damaged entry (bad checksum) ends with an error rather than at its end.
  if (outcome == Written::Ok &&
      !(zip.Eof() || zip.GetLastError() == wxSTREAM_NO_ERROR || zip.GetLastError() == wxSTREAM_EOF))
    outcome = Written::Failed;
  if (!out.Close() && outcome == Written::Ok)
    outcome = Written::Failed;
  std::error_code ignored;
  if (outcome != Written::Ok)
    std::filesystem::remove(FsPath(target), ignored);
  return outcome;
}

// Moves what was unpacked in staged over the same names in target: files
// replace files (a link in the way is replaced, never followed), folders are
// merged. Names that can't be moved are added to failed.
void MoveInto(const std::string& staged, const std::string& target, const std::string& relative,
              std::vector<wxString>& failed) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(FsPath(staged), error), end; !error && it != end; it.increment(error))
    names.push_back(Utf8(it->path().filename()));
  for (const std::string& name : names) {
    const std::string from = staged + "/" + name, to = target + "/" + name;
    // Links are looked at, never followed.
    const fs::file_status src = fs::symlink_status(FsPath(from), error);
    if (error || !fs::exists(src))
      continue;
    const fs::file_status dst = fs::symlink_status(FsPath(to), error);
    const bool exists = !error && fs::exists(dst);
    if (fs::is_directory(src) && exists && fs::is_directory(dst)) {
      MoveInto(from, to, relative + name + "/", failed);
      continue;
    }
    if (exists && fs::is_directory(dst))
      fs::remove_all(FsPath(to), error);
    fs::rename(FsPath(from), FsPath(to), error);
    if (error)
      failed.push_back(wxString::FromUTF8(relative + name));
  }
}

uint32_t Le(const unsigned char* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << 8) | p[i];
  return value;
}

// The framework hands entry names over with leading separators removed, so
// absolute names are looked up in the archive's own central directory.
std::vector<std::string> AbsoluteEntryNames(const wxString& archivePath) {
  std::vector<std::string> names;
  FILE* file = wxFopen(archivePath, "rb");
  if (!file)
    return names;
  std::string data;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0 && data.size() < (64u << 20))
    data.append(buffer, n);
  fclose(file);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 22)
    return names;
  size_t end = data.size() - 22;
  while (end > 0 && Le(bytes + end, 4) != 0x06054b50)
    --end;
  if (Le(bytes + end, 4) != 0x06054b50)
    return names;
  size_t pos = Le(bytes + end + 16, 4);
  const size_t count = Le(bytes + end + 10, 2);
  for (size_t i = 0; i < count && pos + 46 <= data.size() && Le(bytes + pos, 4) == 0x02014b50; ++i) {
    const size_t nameLength = Le(bytes + pos + 28, 2);
    const size_t extra = Le(bytes + pos + 30, 2) + Le(bytes + pos + 32, 2);
    if (pos + 46 + nameLength > data.size())
      break;
    std::string name = data.substr(pos + 46, nameLength);
    if (!name.empty() && (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':')))
      names.push_back(name);
    pos += 46 + nameLength + extra;
  }
  return names;
}

bool IsListedAbsolute(const wxString& internalName, const std::vector<std::string>& absolute) {
  for (const std::string& raw : absolute) {
    wxString stripped = wxString::From8BitData(raw.c_str(), raw.size());
    stripped.Replace("\\", "/");
    if (stripped.length() > 1 && stripped[1] == ':')
      stripped = stripped.Mid(2);
    while (stripped.StartsWith("/"))
      stripped = stripped.Mid(1);
    if (stripped == internalName || stripped == wxString(internalName).Append('/'))
      return true;
  }
  return false;
}

} // namespace

UnpackResult UnpackArchive(const wxString& archivePath, const wxString& userFolder, const UnpackLimits& limits) {
  UnpackResult result;
  wxLogNull quiet;
  if (!wxFileExists(archivePath))
    return result;
  wxFFileInputStream file(archivePath);
  if (!file.IsOk())
    return result;
  wxZipInputStream zip(file, wxConvLocal);
  std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
  // An archive with no readable first entry is not an archive we can use.
  if (!entry)
    return result;
  result.readable = true;

  // Everything is unpacked into a fresh owner-only folder first; the present
  // files are replaced only once every entry was written, so a full disk or
  // a damaged archive leaves the profile that worked.
  const std::string folder(userFolder.utf8_str());
  {
    std::error_code error;
    std::vector<std::string> stale;
    for (std::filesystem::directory_iterator it(FsPath(folder), error), end; !error && it != end; it.increment(error))
      if (Utf8(it->path().filename()).rfind(kStagingPrefix, 0) == 0)
        stale.push_back(folder + Utf8(it->path().filename()));
    for (const std::string& path : stale)
      RemoveTree(path);
  }
  const std::string staging = platform::MakeUniquePrivateFolder(folder + kStagingPrefix);
  if (staging.empty()) {
    for (; entry; entry.reset(zip.GetNextEntry()))
      result.failedEntries.push_back(entry->GetInternalName());
    return result;
  }

  const std::vector<std::string> absolute = AbsoluteEntryNames(archivePath);
  bool writeFailed = false;
  size_t count = 0;
  uint64_t total = 0;
  for (; entry; entry.reset(zip.GetNextEntry())) {
    const wxString name = entry->GetInternalName();
    const wxString topLevel = name.BeforeFirst('/');
    if (++count > limits.maxEntries || !IsSafeEntryName(name) || IsListedAbsolute(name, absolute) ||
        kx::files::IsClientFileName(topLevel) || topLevel.StartsWith(kStagingPrefix)) {
      result.failedEntries.push_back(name);
      continue;
    }
    const std::string target = staging + "/" + std::string(entry->GetName(wxPATH_UNIX).utf8_str());
    if (entry->IsDir()) {
      if (!wxDirExists(wxString::FromUTF8(target)) &&
          !wxFileName::Mkdir(wxString::FromUTF8(target), 0700, wxPATH_MKDIR_FULL))
        result.failedEntries.push_back(name);
      continue;
    }
    const uint64_t room = std::min<uint64_t>(limits.maxEntryBytes, limits.maxTotalBytes - total);
    uint64_t written = 0;
    switch (WriteEntry(zip, target, room, written)) {
    case Written::Ok:
      total += written;
      break;
    case Written::NoFolder:
    case Written::TooLarge:
      result.failedEntries.push_back(name);
      break;
    case Written::Failed:
      result.failedEntries.push_back(name);
      writeFailed = true;
      break;
    }
  }
  if (!writeFailed)
    MoveInto(staging, folder.substr(0, folder.size() - (folder.back() == '/' ? 1 : 0)), "", result.failedEntries);
  RemoveTree(staging);
  return result;
}

} // namespace kx::config
