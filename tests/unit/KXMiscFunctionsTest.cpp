#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <wx/filename.h>

#include "TestHelpers.h"
#include "misc/KXMiscFunctions.h"

TEST(Misc, FormatByteCount) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0bytes"},          {1023, "1023bytes"},           {1024, "1kB"},
      {1536, "2kB"},          {1048575, "1024kB"},           {1048576, "1.00MB"},
      {5242880, "5.00MB"},    {1073741823, "1024.00MB"},     {1073741824, "1.00GB"},
      {1610612736, "1.50GB"}, {1099511627776ULL, "1.000TB"}, {3ULL * 1099511627776ULL / 2, "1.500TB"},
  };
  for (auto [n, text] : cases)
    EXPECT_EQ(FormatByteCount(n), text) << n;
}

TEST(Misc, CleanCredential) {
  const std::pair<const char*, const char*> cases[] = {
      {" a b\tc\n", "abc"},
      {"\t\n  user@example.com  \r\n", "user@example.com"},
      {"pa ss\tw\nord", "password"},
      {"", ""},
      {"   ", ""},
  };
  for (auto [in, out] : cases)
    EXPECT_EQ(CleanCredential(in), out) << in;
}

TEST(Misc, Md5) {
  EXPECT_EQ(MD5OfText(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5OfText("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // RFC 1321's own suite, then lengths on each side of the padding's edges.
  const std::pair<std::string, const char*> known[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : known)
    EXPECT_EQ(MD5Hex(reinterpret_cast<const unsigned char*>(text.data()), text.size()), digest) << text;
  const std::pair<size_t, const char*> lengths[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"}, {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"}, {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},
  };
  for (const auto& [length, digest] : lengths) {
    std::string bytes;
    for (size_t i = 0; i < length; ++i)
      bytes += static_cast<char>(i * 7 + 3);
    EXPECT_EQ(MD5Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), digest) << length;
  }
  // Text is digested as UTF-8.
  EXPECT_EQ(MD5OfText(wxString::FromUTF8("ü")), MD5Hex(reinterpret_cast<const unsigned char*>("\xc3\xbc"), 2));
  EXPECT_EQ(HexEncode(reinterpret_cast<const unsigned char*>("\x00\x0f\xa0\xff"), 4), "000fa0ff");
}

TEST(Misc, Md5OfFile) {
  TempFolder folder;
  EXPECT_EQ(MD5OfFile(folder.Path() + "missing"), "d41d8cd98f00b204e9800998ecf8427e");
  // Larger than one read block, not a multiple of it.
  std::string content;
  for (int i = 0; i < 3000; ++i)
    content += static_cast<char>(i * 7);
  wxString path = folder.Write("data.bin", content);
  EXPECT_EQ(MD5OfFile(path), "957a5bf1626328596e72a93e8ca010ad");
  EXPECT_EQ(MD5OfFile(folder.Path()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Misc, Base64) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"1000|host|/home/u/|Linux", "MTAwMHxob3N0fC9ob21lL3UvfExpbnV4"}};
  for (auto [in, out] : cases)
    EXPECT_EQ(Base64OfText(in), out) << in;
}

TEST(Misc, UserFolderIsPrivateAndEndsWithSeparator) {
  TempFolder folder;
  for (const wxString& base : {folder.Path() + "cfg", folder.Path() + "cfg/"}) {
    wxString error;
    wxString user = GetMainAppRoamingFolderIn(base, &error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(user, folder.Path() + "cfg/Sorvane/SorvaneVPN/");
    if (FilePermissionsKept()) {
      EXPECT_EQ(FileMode(user), 0700);
    }
  }
}

TEST(Misc, UserFolderThatCannotBeMadeIsReportedAndStillReturned) {
  TempFolder folder;
  folder.Write("file", "x");
  wxString error;
  wxString user = GetMainAppRoamingFolderIn(folder.Path() + "file", &error);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(user, folder.Path() + "file/Sorvane/SorvaneVPN/");
}

TEST(Misc, ExeFolderIsTheTestBinarysFolder) {
#ifdef _WIN32
  wchar_t buffer[4096];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
  ASSERT_GT(n, 0u);
#else
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  ASSERT_GT(n, 0);
  buffer[n] = 0;
#endif
  EXPECT_EQ(GetExeFolder(false), wxFileName(buffer).GetPathWithSep());
}
