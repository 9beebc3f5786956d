/*
 * Checks the housekeeping around a program start: log rotation, the banner, and the clearing,
 * collecting and packing of debug files. The file functions take a folder path, so a test builds a
 * folder, makes the call and looks at what is left. They meet in the crash report: rotation gives
 * the last run's log its .old name, packing puts that .old log into a zip with the dump, and
 * collecting then finds the zip. A log therefore has to be rotated before the report is packed.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <wx/filefn.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "TestHelpers.h"
#include "app/KXStartup.h"

using namespace kx::startup;

TEST(Startup, LogRotationKeepsOnlyThePreviousRun) {
  TempFolder folder;
  folder.Write("sorvanevpngui.log.old", "two runs ago");
  folder.Write("sorvanevpngui.log", "last run");
  RotateLog(folder.Path());
  // The last run's log replaces the older copy, so "two runs ago" is lost and one generation
  // remains.
  EXPECT_EQ(ReadFile(folder.Path() + "sorvanevpngui.log.old"), "last run");
  EXPECT_FALSE(wxFileExists(folder.Path() + "sorvanevpngui.log"));
  // Nothing to rotate: the old copy stays.
  RotateLog(folder.Path());
  EXPECT_EQ(ReadFile(folder.Path() + "sorvanevpngui.log.old"), "last run");
}

TEST(Startup, BannerNamesProductVersionAndSystem) {
  const std::string banner = Banner("Linux 6.1 x86_64");
  // rfind with position 0 can match only at the start, which makes this a "begins with" check. The
  // build number that follows is left open.
  EXPECT_EQ(banner.rfind("Versions:\n\tSorvaneVPN GUI:: 2.9.3.2 (Build ", 0), 0u) << banner;
  EXPECT_NE(banner.find(")\nOS Version: Linux 6.1 x86_64\n"), std::string::npos) << banner;
}

TEST(Startup, RouteDebugFilesAreDeletedButNotFolders) {
  TempFolder folder;
  ASSERT_TRUE(wxMkdir(folder.Path() + "RouteDebug"));
  ASSERT_TRUE(wxMkdir(folder.Path() + "RouteDebug/sub"));
  folder.Write("RouteDebug/a.txt", "1");
  folder.Write("RouteDebug/noext", "2");
  folder.Write("RouteDebug/sub/deep.txt", "3");
  // The count is of deleted files: a.txt and noext, so a name without a dot must match too. The
  // file in the subfolder is neither counted nor touched.
  EXPECT_EQ(ClearRouteDebugFolder(folder.Path()), 2);
  EXPECT_FALSE(wxFileExists(folder.Path() + "RouteDebug/a.txt"));
  EXPECT_FALSE(wxFileExists(folder.Path() + "RouteDebug/noext"));
  EXPECT_TRUE(wxFileExists(folder.Path() + "RouteDebug/sub/deep.txt"));
  TempFolder empty;
  // A missing RouteDebug folder gives 0, not an error.
  EXPECT_EQ(ClearRouteDebugFolder(empty.Path()), 0);
}

TEST(Startup, DebugArchivesOverFiftyMebibytesAreDeleted) {
  TempFolder folder;
  auto makeSized = [&](const char* name, off_t size) {
    wxString path = folder.Write(name, "");
    std::error_code error;
    // Grows the empty file to the wanted size without the test writing 50 MiB itself. The
    // error_code overload reports a failure through the check below instead of throwing.
    std::filesystem::resize_file(FsPath(path), static_cast<std::uintmax_t>(size), error);
    EXPECT_FALSE(error);
    return path;
  };
  // The limit is 50 * 1024 * 1024 = 52428800 bytes. A file of exactly that size is kept and sent;
  // one byte more and it is deleted.
  wxString exact = makeSized("sorvanevpn-gui_2.9.3_a.zip", 52428800);
  wxString over = makeSized("sorvanevpn-gui_2.9.3_b.zip", 52428801);
  wxString small = makeSized("sorvanevpn-gui_2.9.3_c.zip", 10);
  wxString otherVersion = makeSized("sorvanevpn-gui_2.9.2_d.zip", 10);
  // Over the limit as well, but its name does not match, so it must be neither collected nor
  // deleted.
  wxString otherName = makeSized("report_2.9.3_e.zip", 52428801);

  const std::vector<wxString> toSend = CollectDebugArchives(folder.Path());
  // Comparing whole vectors also fixes the order, a before c.
  EXPECT_EQ(toSend, (std::vector<wxString>{exact, small}));
  EXPECT_FALSE(wxFileExists(over));
  EXPECT_TRUE(wxFileExists(exact));
  EXPECT_TRUE(wxFileExists(otherVersion));
  EXPECT_TRUE(wxFileExists(otherName));
}

TEST(Startup, OldDumpNoticeLine) {
  const std::string notice = OldDumpNotice();
  EXPECT_EQ(notice, "\n" + std::string(47, '*') + "Reporting old memory dump" + std::string(43, '*') + "\n\n");
}

TEST(Startup, EngineStatusLogKeepsOnePreviousCopy) {
  TempFolder folder;
  folder.Write("sorvanevpn-status.log.old.log", "older");
  folder.Write("sorvanevpn-status.log", "previous");
  RotateEngineStatusLog(folder.Path());
  EXPECT_EQ(ReadFile(folder.Path() + "sorvanevpn-status.log.old.log"), "previous");
  EXPECT_FALSE(wxFileExists(folder.Path() + "sorvanevpn-status.log"));
}

TEST(Startup, CrashDumpAndItsLogArePackedOnceForTheUpload) {
  TempFolder folder;
  // Without a dump there is nothing to pack, and the path returned is empty.
  EXPECT_EQ(kx::startup::PackCrashReport(folder.Path()), "");

  // The length is given because the content holds a NUL, at which a string built from the literal
  // alone would stop: 21 characters of text, the NUL and 6 more make 28.
  folder.Write("memory_dump.dmp", std::string("Signal: 11 (SIGSEGV)\n\0binary", 28));
  folder.Write("sorvanevpngui.log.old", "the crashed run's log\n");
  folder.Write("sorvanevpngui.log", "this run's log\n");
  const wxString archive = kx::startup::PackCrashReport(folder.Path());
  ASSERT_FALSE(archive.empty());
  EXPECT_TRUE(wxFileExists(archive));
  EXPECT_FALSE(wxFileExists(archive + ".part"));
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(archive), 0600);
  }
  // Offered with the other debug archives.
  const std::vector<wxString> collected = kx::startup::CollectDebugArchives(folder.Path());
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0], archive);

  wxFFileInputStream file(archive);
  wxZipInputStream zip(file);
  std::map<std::string, std::string> entries;
  // GetNextEntry hands over ownership of each entry and returns null after the last one.
  while (std::unique_ptr<wxZipEntry> entry{zip.GetNextEntry()}) {
    std::string content;
    char buffer[256];
    // LastRead gives 0 at the end of the current entry, not of the whole archive.
    while (zip.Read(buffer, sizeof buffer).LastRead() > 0)
      content.append(buffer, zip.LastRead());
    entries[std::string(entry->GetName().utf8_str())] = content;
  }
  // Checked before the lookups below, since operator[] would add a missing name to the map.
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["memory_dump.dmp"], std::string("Signal: 11 (SIGSEGV)\n\0binary", 28));
  // The .old log is packed under the plain log name; the log of the run now starting stays out.
  EXPECT_EQ(entries["sorvanevpngui.log"], "the crashed run's log\n");

  // The same dump at the next start: no second archive.
  folder.Write("sorvanevpngui.log.old", "a later log\n");
  // The log has changed but the dump has not, and the same path comes back, so a changed log does
  // not lead to a new archive.
  EXPECT_EQ(kx::startup::PackCrashReport(folder.Path()), archive);
  EXPECT_EQ(kx::startup::CollectDebugArchives(folder.Path()).size(), 1u);
}
