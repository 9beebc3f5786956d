#include <gtest/gtest.h>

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
    wxZipOutputStream zip(memory);
    for (const Entry& e : entries) {
      if (!e.data) {
        zip.PutNextDirEntry(e.name);
        continue;
      }
      // Names go in exactly as given, "../" and leading "/" included.
      auto* entry = new wxZipEntry(e.name);
      entry->SetName(e.name, wxPATH_UNIX);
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
  EXPECT_TRUE(OsQueryValue().StartsWith("LINUX_")) << OsQueryValue();
}

TEST(ConfigArchive, StoreKeepsPreviousAsBackupOwnerOnly) {
  TempFolder folder;
  folder.Write("TalConfig.zip", "old archive");
  ASSERT_TRUE(StoreArchive(folder.Path(), "new archive"));
  EXPECT_EQ(ReadFile(folder.Path() + "TalConfig.zip"), "new archive");
  EXPECT_EQ(ReadFile(folder.Path() + "TalConfig.zip.backup"), "old archive");
  EXPECT_EQ(FileMode(folder.Path() + "TalConfig.zip"), 0600);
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
  truncated.resize(10);
  EXPECT_FALSE(UnpackArchive(folder.Write("cut.zip", truncated), folder.Path()).readable);
}
