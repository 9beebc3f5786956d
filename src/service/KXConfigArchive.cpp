#include "service/KXConfigArchive.h"

#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "base/KXVersion.h"
#include "platform/OsInfo.h"

namespace kx::config {

wxString OsQueryValue() {
  int major = 0, minor = 0, micro = 0;
  wxGetOsVersion(&major, &minor, &micro);
  return wxString(platform::IsWindowsFamily() ? "WIN" : "LINUX") + "_" +
         wxString::Format("%d.%d.%d", major, minor, micro);
}

wxString BuildConfigPath(const wxString& user, const wxString& password, const std::string& digest,
                         const wxString& os) {
  return "/api/vpn_config/" + user + "/" + password + "/" + wxString::FromUTF8(digest.c_str()) + "?os=" + os +
         "&version=" + KX_VERSION_SHORT;
}

bool StoreArchive(const wxString& userFolder, const std::string& bytes) {
  const wxString path = userFolder + kArchiveName;
  const wxString backup = path + ".backup";
  const bool hadArchive = wxFileExists(path);
  if (hadArchive && !wxRenameFile(path, backup, true))
    return false;
  bool ok = false;
  if (FILE* file = fopen(path.fn_str(), "wb")) {
    fchmod(fileno(file), 0600);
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

bool WriteEntry(wxZipInputStream& zip, const wxString& target) {
  if (wxFileExists(target))
    wxRemoveFile(target);
  FILE* file = fopen(target.fn_str(), "wb");
  if (!file)
    return false;
  char buffer[16384];
  bool ok = true;
  while (ok) {
    zip.Read(buffer, sizeof buffer);
    const size_t n = zip.LastRead();
    if (n == 0)
      break;
    ok = fwrite(buffer, 1, n, file) == n;
  }
  // A damaged entry (bad checksum) ends with an error rather than at its end.
  ok = ok && (zip.Eof() || zip.GetLastError() == wxSTREAM_NO_ERROR || zip.GetLastError() == wxSTREAM_EOF);
  ok = fclose(file) == 0 && ok;
  return ok;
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
  FILE* file = fopen(archivePath.fn_str(), "rb");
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

UnpackResult UnpackArchive(const wxString& archivePath, const wxString& userFolder) {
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
  const std::vector<std::string> absolute = AbsoluteEntryNames(archivePath);
  for (; entry; entry.reset(zip.GetNextEntry())) {
    const wxString name = entry->GetInternalName();
    if (!IsSafeEntryName(name) || IsListedAbsolute(name, absolute)) {
      result.failedEntries.push_back(name);
      continue;
    }
    const wxString target = userFolder + entry->GetName(wxPATH_NATIVE);
    if (entry->IsDir()) {
      if (!wxDirExists(target))
        wxFileName::Mkdir(target, 0700, wxPATH_MKDIR_FULL);
      continue;
    }
    if (!WriteEntry(zip, target))
      result.failedEntries.push_back(name);
  }
  return result;
}

} // namespace kx::config
