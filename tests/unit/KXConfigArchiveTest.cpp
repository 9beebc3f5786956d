/*
 * Checks the request path for a configuration archive, how the archive is stored with a backup,
 * and how it is unpacked into the user's folder. MakeZip builds archives in memory, a TempFolder
 * receives them as files, and UnpackArchive reports whether the archive was readable and which
 * entries failed. The tests separate two outcomes: an entry refused for its name, place or size is
 * skipped alone, while damaged data holds back the whole archive.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/mstream.h>
#include <wx/zipstrm.h>

#include "TestHelpers.h"
#include "service/KXConfigArchive.h"

using namespace kx::config;

namespace {

struct Entry {
  const char* name;
  const char* data; // null: a folder entry
};

std::string MakeZip(std::initializer_list<Entry> entries) {
  wxMemoryOutputStream memory;
  {
    // The inner block matters: the zip stream writes the archive's closing directory when it is
    // destroyed, so the bytes may be copied out of memory only after that.
    wxZipOutputStream zip(memory);
    for (const Entry& e : entries) {
      if (!e.data) {
        zip.PutNextDirEntry(e.name);
        continue;
      }
      // Names go in exactly as given, "../" and leading "/" included.
      auto* entry = new wxZipEntry(e.name);
      entry->SetName(e.name, wxPATH_UNIX);
      // The stream takes ownership of the entry, so it is not deleted here. The data is measured
      // with strlen and therefore cannot hold a zero byte.
      zip.PutNextEntry(entry);
      zip.Write(e.data, strlen(e.data));
    }
  }
  std::string bytes(memory.GetSize(), '\0');
  memory.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

} // namespace

TEST(ConfigArchive, RequestPathCarriesDigestPlatformAndVersion) {
  EXPECT_EQ(BuildConfigPath("me@x.example", "pw", "d41d8cd98f00b204e9800998ecf8427e", "LINUX_6.1.0"),
            "/api/vpn_config/me@x.example/pw/d41d8cd98f00b204e9800998ecf8427e?os=LINUX_6.1.0&version=2.9.3");
  // A slash, question mark or hash in the password would split the path or start a query, so they
  // are escaped: p/w?# becomes p%2Fw%3F%23. The @ in the case above stays as it is.
  EXPECT_EQ(BuildConfigPath("a b", "p/w?#", "d", "LINUX_6.1.0"),
            "/api/vpn_config/a%20b/p%2Fw%3F%23/d?os=LINUX_6.1.0&version=2.9.3");
  EXPECT_TRUE(OsQueryValue().StartsWith("LINUX_")) << OsQueryValue();
}

TEST(ConfigArchive, StoreKeepsPreviousAsBackupOwnerOnly) {
  TempFolder folder;
  folder.Write("TalConfig.zip", "old archive");
  ASSERT_TRUE(StoreArchive(folder.Path(), "new archive"));
  EXPECT_EQ(ReadFile(folder.Path() + "TalConfig.zip"), "new archive");
  EXPECT_EQ(ReadFile(folder.Path() + "TalConfig.zip.backup"), "old archive");
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(folder.Path() + "TalConfig.zip"), 0600);
  }
  // A second store overwrites the backup too, so one earlier archive is kept and "old archive" is
  // gone.
  ASSERT_TRUE(StoreArchive(folder.Path(), "newest"));
  EXPECT_EQ(ReadFile(folder.Path() + "TalConfig.zip.backup"), "new archive");
}

TEST(ConfigArchive, UnpacksFilesAndFoldersReplacingOldFiles) {
  TempFolder folder;
  folder.Write("kestrum.brevon", "stale");
  const wxString zip = folder.Write(
      "TalConfig.zip", MakeZip({{"kestrum.brevon", "client\ndev tun\n"}, {"keys/", nullptr}, {"keys/ca.pem", "CERT"}}));
  UnpackResult result = UnpackArchive(zip, folder.Path());
  EXPECT_TRUE(result.readable);
  EXPECT_TRUE(result.failedEntries.empty());
  EXPECT_EQ(ReadFile(folder.Path() + "kestrum.brevon"), "client\ndev tun\n");
  EXPECT_EQ(ReadFile(folder.Path() + "keys/ca.pem"), "CERT");
}

TEST(ConfigArchive, EscapingAndUnwritableEntriesFailAndTheRestIsUnpacked) {
  TempFolder folder;
  // The target is one level below the temporary folder, so an entry that climbs out with ../ would
  // land where the test can look for it.
  const wxString base = folder.Path() + "user/";
  ASSERT_TRUE(wxMkdir(base));
  const wxString zip =
      folder.Write("TalConfig.zip", MakeZip({{"../escaped.txt", "x"},
                                             {"/tmp/sorvane-absolute-entry.txt", "x"},
                                             {"tmp/", nullptr},
                                             {"a/../../escaped2.txt", "x"},
                                             {"nofolder/file.txt", "x"}, // a folder entry must come first
                                             {"good.txt", "fine"}}));
  UnpackResult result = UnpackArchive(zip, base);
  EXPECT_TRUE(result.readable);
  // The absolute entry is listed without its leading slash. a/../../escaped2.txt goes one level
  // down and two up, which ends one level above the target, so it is refused like the plain ../
  // entry.
  EXPECT_EQ(result.failedEntries, (std::vector<wxString>{"../escaped.txt", "tmp/sorvane-absolute-entry.txt",
                                                         "a/../../escaped2.txt", "nofolder/file.txt"}));
  EXPECT_FALSE(wxFileExists(folder.Path() + "escaped.txt"));
  EXPECT_FALSE(wxFileExists(folder.Path() + "escaped2.txt"));
  EXPECT_FALSE(wxFileExists("/tmp/sorvane-absolute-entry.txt"));
  EXPECT_FALSE(wxFileExists(base + "tmp/sorvane-absolute-entry.txt"));
  EXPECT_EQ(ReadFile(base + "good.txt"), "fine");
}

TEST(ConfigArchive, MissingDamagedOrEmptyArchiveIsUnreadable) {
  TempFolder folder;
  EXPECT_FALSE(UnpackArchive(folder.Path() + "TalConfig.zip", folder.Path()).readable);
  EXPECT_FALSE(UnpackArchive(folder.Write("junk.zip", "this is not a zip archive"), folder.Path()).readable);
  EXPECT_FALSE(UnpackArchive(folder.Write("empty.zip", MakeZip({})), folder.Path()).readable);
  std::string truncated = MakeZip({{"kestrum.brevon", "client\n"}});
  // A zip entry's header alone takes 30 bytes, so 10 bytes do not hold even one whole header.
  truncated.resize(10);
  EXPECT_FALSE(UnpackArchive(folder.Write("cut.zip", truncated), folder.Path()).readable);
}

TEST(ConfigArchive, TheClientsOwnFilesAreNeverWrittenOver) {
  const char* const own[] = {"SorvaneVPN.ini",        "DerereDUZ.ini",
                             "current_cache.dat",     "TalConfig.zip",
                             "TalConfig.zip.backup",  "sorvanevpngui.log",
                             "sorvanevpngui.log.old", "sorvanevpnclient.log",
                             "sorvanevpn-status.log", "status_log.dat",
                             "status_log.dat.test",   "memory_dump.dmp",
                             "windows_up.bat",        "sorvanevpn-gui_2.9.3_20261214.zip"};
  // Each name gets a new folder, so a file left by one case cannot hide a failure in the next.
  for (const char* name : own) {
    TempFolder folder;
    folder.Write(name, "mine");
    const wxString zip = folder.Path() + "archive.zip";
    {
      TempFolder source;
      wxRenameFile(source.Write("a.zip", MakeZip({{name, "theirs"}, {"kestrum.brevon", "client\n"}})), zip);
    }
    UnpackResult result = UnpackArchive(zip, folder.Path());
    // The refused entry is the only one listed, and the profile beside it is still unpacked.
    EXPECT_EQ(result.failedEntries, std::vector<wxString>{name}) << name;
    EXPECT_EQ(ReadFile(folder.Path() + name), "mine") << name;
    EXPECT_EQ(ReadFile(folder.Path() + "kestrum.brevon"), "client\n") << name;
  }
}

TEST(ConfigArchive, FilesAreOwnerOnlyAndALinkInTheWayIsReplacedNotFollowed) {
  TempFolder folder, elsewhere;
  const wxString victim = elsewhere.Write("victim.txt", "untouched");
  // Writing through the existing name would put the new profile into victim.txt. Reading the
  // victim afterwards shows that the link itself was replaced.
  ASSERT_TRUE(MakeLink(victim, folder.Path() + "kestrum.brevon"));
  const wxString zip = folder.Write(
      "TalConfig.zip", MakeZip({{"kestrum.brevon", "client\n"}, {"keys/", nullptr}, {"keys/ca.pem", "CERT"}}));
  UnpackResult result = UnpackArchive(zip, folder.Path());
  EXPECT_TRUE(result.failedEntries.empty());
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ReadFile(folder.Path() + "kestrum.brevon"), "client\n");
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(folder.Path() + "kestrum.brevon"), 0600);
  }
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(folder.Path() + "keys/ca.pem"), 0600);
  }
  if (FilePermissionsKept()) {
    EXPECT_EQ(FileMode(folder.Path() + "keys"), 0700);
  }
  wxArrayString left;
  wxDir::GetAllFiles(folder.Path(), &left, ".unpack-*", wxDIR_DIRS | wxDIR_FILES | wxDIR_HIDDEN);
  EXPECT_TRUE(left.empty()) << "the work folder is gone";
}

TEST(ConfigArchive, EntriesPastTheLimitsAreRefused) {
  UnpackLimits limits;
  limits.maxEntries = 3;
  limits.maxEntryBytes = 10;
  limits.maxTotalBytes = 15;
  TempFolder folder;
  const wxString zip =
      folder.Write("TalConfig.zip",
                   MakeZip({{"a.txt", "0123456789"}, {"big.txt", "0123456789A"}, {"b.txt", "012345"}, {"c.txt", "0"}}));
  // a.txt has exactly 10 bytes, so a size equal to the limit is accepted. With those 10 written,
  // b.txt would make 16, over the total of 15. c.txt would make only 11, so just the entry count
  // can refuse it; entries that were refused therefore count as well.
  UnpackResult result = UnpackArchive(zip, folder.Path(), limits);
  // big.txt is over its own limit, b.txt over the total, c.txt the fourth.
  EXPECT_EQ(result.failedEntries, (std::vector<wxString>{"big.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(ReadFile(folder.Path() + "a.txt"), "0123456789");
  for (const char* name : {"big.txt", "b.txt", "c.txt"})
    EXPECT_FALSE(wxFileExists(folder.Path() + name)) << name;
}

TEST(ConfigArchive, AnEntryThatCannotBeWrittenLeavesThePreviousProfile) {
  TempFolder folder;
  folder.Write("kestrum.brevon", "previous\n");
  // Text that does not compress, so its data is long enough to damage.
  std::string noise;
  // The multiplication wraps around in unsigned arithmetic, which is well defined, so the text is
  // the same on each run. The characters run from '!' (33) to 'z' (33 + 89 = 122), so there is no
  // zero byte to cut the text short in MakeZip.
  for (unsigned i = 0, x = 12345; i < 4000; ++i, x = x * 1103515245 + 12345)
    noise += static_cast<char>('!' + (x >> 16) % 90);
  std::string zip = MakeZip({{"kestrum.brevon", "new profile\n"}, {"keys.pem", noise.c_str()}});
  // Damage the second entry's data: its checksum no longer matches.
  const size_t at = zip.find("keys.pem") + 1000;
  // The first match of the name is in the header just before the entry's data. 4000 characters
  // drawn from 90 need about six and a half bits each, some 3200 bytes, so 1000 bytes further on
  // is still inside that data.
  ASSERT_LT(at, zip.size());
  zip[at] = static_cast<char>(zip[at] ^ 0x55);
  UnpackResult result = UnpackArchive(folder.Write("TalConfig.zip", zip), folder.Path());
  EXPECT_EQ(result.failedEntries, std::vector<wxString>{"keys.pem"});
  // The first entry was intact, yet it was not put in place either: a profile is not left mixed
  // with keys from another archive.
  EXPECT_EQ(ReadFile(folder.Path() + "kestrum.brevon"), "previous\n") << "nothing replaced";
  EXPECT_FALSE(wxFileExists(folder.Path() + "keys.pem"));
}
