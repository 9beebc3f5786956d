/*
 * Tidies the user folder at start-up and turns a crash dump into an archive for upload. The
 * functions share nothing but the files on disk, so their order matters: RotateLog has to precede
 * PackCrashReport, which reads the rotated log, and CollectDebugArchives finds a new archive only
 * after it is packed. File names are appended directly to userFolder, which must therefore end
 * with a path separator.
 */
#include "app/KXStartup.h"

#include <algorithm>

#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "base/KXVersion.h"

namespace kx::startup {

void RotateLog(const wxString& userFolder) {
  const wxString log = userFolder + kLogFileName;
  if (wxFileExists(log))
    wxRenameFile(log, userFolder + kOldLogFileName, true);
}

std::string Banner(const wxString& osDescription) {
  char versions[256];
  // snprintf cuts the text to the buffer; the OS description, whose length is not known, is
  // appended as a string instead.
  snprintf(versions, sizeof versions, "Versions:\n\t%s GUI:: %s (Build %s)\n", KX_PRODUCT_NAME, KX_VERSION_FULL,
           KX_BUILD_DATE " " KX_BUILD_TIME);
  return std::string(versions) + "OS Version: " + std::string(osDescription.utf8_str()) + "\n";
}

int ClearRouteDebugFolder(const wxString& userFolder) {
  const wxString folder = userFolder + kRouteDebugFolder;
  if (!wxDirExists(folder))
    return 0;
  wxArrayString files;
  wxDir::GetAllFiles(folder, &files, "*.*", wxDIR_FILES);
  // "*.*" also has to match names without a dot.
  wxDir::GetAllFiles(folder, &files, "*", wxDIR_FILES);
  int removed = 0;
  // Sorting puts the names found by both passes side by side: "a.log", "a.log", "b" removes two
  // files and returns 2.
  std::sort(files.begin(), files.end());
  wxString previous;
  for (const wxString& file : files) {
    if (file == previous)
      continue;
    previous = file;
    if (wxRemoveFile(file))
      ++removed;
  }
  return removed;
}

wxString DebugArchivePattern() {
  // Matches archives of this version only; the ".zip" ending keeps out PackCrashReport's ".part"
  // file.
  return wxString(kx::files::kDebugArchivePrefix) + "_" + KX_VERSION_SHORT + "_*.zip";
}

namespace {

bool AddFileToZip(wxZipOutputStream& zip, const wxString& path, const wxString& name) {
  wxFFileInputStream in(path, "rb");
  if (!in.IsOk())
    return false;
  if (!zip.PutNextEntry(name))
    return false;
  zip.Write(in);
  // Write copies until the input stops, and only end of file means that all of it was read.
  return zip.IsOk() && in.GetLastError() == wxSTREAM_EOF;
}

} // namespace

wxString PackCrashReport(const wxString& userFolder) {
  const wxString dump = userFolder + kDumpFileName;
  if (!wxFileExists(dump))
    return wxString();
  const time_t when = wxFileModificationTime(dump);
  const wxString archive = userFolder + kx::files::kDebugArchivePrefix + "_" + KX_VERSION_SHORT + "_crash-" +
                           wxString::Format("%lld", static_cast<long long>(when)) + ".zip";
  if (wxFileExists(archive))
    return archive;
  wxLogNull quiet;
  // Made under another name and renamed when complete, so a half-made
  // archive is never sent.
  const wxString part = archive + ".part";
  bool ok = false;
  {
    wxFile file;
    // Created owner-only before it has any content; reopening it with "wb" truncates it but keeps
    // the mode.
    if (!file.Create(part, true, wxS_IRUSR | wxS_IWUSR))
      return wxString();
    wxFFileOutputStream out(part, "wb");
    wxZipOutputStream zip(out);
    ok = AddFileToZip(zip, dump, kDumpFileName);
    const wxString log = userFolder + kOldLogFileName;
    // A missing log is no failure: the dump is then packed alone.
    if (ok && wxFileExists(log))
      ok = AddFileToZip(zip, log, kLogFileName);
    // Close stands first in each test so that it runs even after a failure, and the zip closes
    // before the stream it writes its directory to.
    ok = zip.Close() && ok;
    ok = out.Close() && ok;
  }
  if (!ok || !wxRenameFile(part, archive, false)) {
    wxRemoveFile(part);
    return wxString();
  }
  return archive;
}

std::vector<wxString> CollectDebugArchives(const wxString& userFolder) {
  std::vector<wxString> toSend;
  wxArrayString files;
  wxDir::GetAllFiles(userFolder, &files, DebugArchivePattern(), wxDIR_FILES);
  files.Sort();
  for (const wxString& file : files) {
    wxULongLong size = wxFileName::GetSize(file);
    if (size == wxInvalidSize)
      continue;
    // Exactly 52428800 bytes is still sent; one byte more is deleted.
    if (size.GetValue() > static_cast<unsigned long long>(kMaxDebugArchiveSize))
      wxRemoveFile(file);
    else
      toSend.push_back(file);
  }
  return toSend;
}

std::string OldDumpNotice() {
  return "\n" + std::string(47, '*') + "Reporting old memory dump" + std::string(43, '*') + "\n\n";
}

void RotateEngineStatusLog(const wxString& userFolder) {
  const wxString status = userFolder + kEngineStatusLog;
  if (wxFileExists(status))
    wxRenameFile(status, status + ".old.log", true);
}

} // namespace kx::startup
