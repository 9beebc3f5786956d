/*
 * Supplies what the unit tests share: temporary folders, file and permission helpers, settings
 * backed by a real ini file, a log on disk and an in-memory keyring. Windows and POSIX versions
 * share the same function names, and Windows access lists are reported as mode numbers.
 * TestSettings and ScopedLog both keep their file in a TempFolder, so that folder has to outlive
 * their use of it. ScopedLog also resets process-wide state, so two must not be alive at once.
 */
#include "TestHelpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#endif

#include <wx/config.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>

#include "base/AppState.h"
#include "base/KXLog.h"
#include "platform/PrivateFile.h"

#ifdef _WIN32
TempFolder::TempFolder() {
  const std::u8string base = std::filesystem::temp_directory_path().u8string();
  m_path = wxString::FromUTF8(
      platform::MakeUniquePrivateFolder(std::string(base.begin(), base.end()) + "sorvane-test-").c_str());
  m_path.Replace("\\", "/");
}

TempFolder::~TempFolder() {
  // With an error_code, remove_all reports failure instead of throwing, and an exception leaving a
  // destructor would end the program.
  std::error_code ignored;
  const std::string path = Str();
  std::filesystem::remove_all(std::filesystem::path(std::u8string(path.begin(), path.end())), ignored);
}
#else
TempFolder::TempFolder() {
  char pattern[] = "/tmp/sorvane-test-XXXXXX";
  m_path = mkdtemp(pattern);
}

TempFolder::~TempFolder() {
  // Make everything removable again, then remove it.
  std::string cmd = "chmod -R u+rwx '" + Str() + "' 2>/dev/null; rm -rf '" + Str() + "'";
  // rm cannot empty a folder whose write or search permission a test took away, hence the chmod
  // before it. A failed cleanup is ignored.
  if (system(cmd.c_str()) != 0) {
  }
}
#endif

wxString TempFolder::Write(const wxString& name, const std::string& content) const {
  wxString path = Path() + name;
  // Binary mode keeps line endings exactly as given on Windows too. The stream closes on return,
  // so the caller finds the content on disk.
  std::ofstream out(std::string(path.utf8_str()), std::ios::binary);
  out << content;
  return path;
}

std::filesystem::path FsPath(const wxString& path) {
  const wxScopedCharBuffer utf8 = path.utf8_str();
  return std::filesystem::path(std::u8string(utf8.data(), utf8.data() + utf8.length()));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const wxString& path) {
  std::ifstream in(std::string(path.utf8_str()), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

#ifdef _WIN32
// Windows has ACLs, not modes: what the POSIX tests expect of a private
// file (0600) or folder (0700) is a DACL that grants the user alone.
int FileMode(const wxString& path) {
  const std::string utf8(path.utf8_str());
  if (!wxFileExists(path) && !wxDirExists(path))
    return -1;
  const bool folder = wxDirExists(path);
  if (platform::IsOwnerOnly(utf8))
    return folder ? 0700 : 0600;
  return folder ? 0777 : 0666;
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool FilePermissionsKept() {
  return !UnderWine();
}

void SetFileMode(const wxString& path, int mode) {
  const std::wstring wide = path.ToStdWstring();
  // Only the group and other bits decide: 0600 & 077 is 0 and restricts the file, while 0644 & 077
  // is 044 and goes on to the open DACL.
  if ((mode & 077) == 0) {
    platform::RestrictToOwner(std::string(path.utf8_str()));
    return;
  }
  // Readable by everyone, as a file made with a wide mode would be.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;OW)(A;;FR;;;WD)", SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  // The PROTECTED flag keeps out entries inherited from the parent folder. The dacl points into
  // the descriptor, so the descriptor may be freed only after this call.
  SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                        nullptr);
  LocalFree(descriptor);
}

bool MakeLink(const wxString& target, const wxString& link) {
  // Windows takes the link first and the target second, the reverse of this function. Without
  // Developer Mode or the symlink privilege the call fails and the result is false.
  return CreateSymbolicLinkW(link.wc_str(), target.wc_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}
#else
int FileMode(const wxString& path) {
  struct stat st;
  if (stat(path.fn_str(), &st) != 0)
    return -1;
  // The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

bool UnderWine() {
  return false;
}

bool FilePermissionsKept() {
  return true;
}

void SetFileMode(const wxString& path, int mode) {
  chmod(path.fn_str(), static_cast<mode_t>(mode));
}

bool MakeLink(const wxString& target, const wxString& link) {
  return symlink(target.fn_str(), link.fn_str()) == 0;
}
#endif

TestSettings::TestSettings(const TempFolder& folder, const std::string& content) {
  // The file must exist before the config is created, because wxFileConfig reads it in its
  // constructor.
  m_path = folder.Write("settings.ini", content);
  m_config = std::make_unique<wxFileConfig>(wxString(), wxString(), m_path, wxString(), wxCONFIG_USE_LOCAL_FILE);
}

void TestSettings::Replace(const std::string& content) {
  // The config object stays the same and only its entries change, so code already holding it sees
  // the new values.
  m_config->DeleteAll();
  wxStringTokenizer lines(wxString::FromUTF8(content), "\n", wxTOKEN_STRTOK);
  while (lines.HasMoreTokens()) {
    const wxString line = lines.GetNextToken();
    // Splitting at the first '=' lets a value contain more of them: "a=b=c" stores "b=c" under
    // "a". Lines without one are skipped.
    if (line.Contains("="))
      m_config->Write(line.BeforeFirst('='), line.AfterFirst('='));
  }
  m_config->Flush();
}

ScopedLog::ScopedLog() {
  Logger::Get().Reset();
  kx::AppState::Get().Reset();
  Logger::Get().Open(m_folder.Path() + "test.log");
}

ScopedLog::~ScopedLog() {
  // The destructor body runs before m_folder is destroyed, so the logger is reset while its folder
  // still exists.
  Logger::Get().Reset();
  kx::AppState::Get().Reset();
}

std::string ScopedLog::Text() const {
  return ReadFile(m_folder.Path() + "test.log");
}

platform::KeyringReply FakeKeyring::Lookup(const std::string& user) {
  ++calls;
  platform::KeyringReply reply;
  // An unavailable keyring still counts the call but leaves items alone, so entries reappear once
  // the flag is cleared. Only reason is set; status keeps its default.
  if (unavailable) {
    reply.reason = "test keyring unavailable";
    return reply;
  }
  const auto found = items.find(user);
  reply.status = found == items.end() ? platform::KeyringStatus::NotFound : platform::KeyringStatus::Ok;
  if (found != items.end())
    reply.secret = found->second;
  return reply;
}

platform::KeyringReply FakeKeyring::Store(const std::string& user, const std::string& secret) {
  ++calls;
  platform::KeyringReply reply;
  if (unavailable) {
    reply.reason = "test keyring unavailable";
    return reply;
  }
  items[user] = secret;
  reply.status = platform::KeyringStatus::Ok;
  return reply;
}

platform::KeyringReply FakeKeyring::Clear() {
  ++calls;
  platform::KeyringReply reply;
  if (unavailable) {
    reply.reason = "test keyring unavailable";
    return reply;
  }
  // Removes the entries of every user, and reports Ok even when there were none.
  items.clear();
  reply.status = platform::KeyringStatus::Ok;
  return reply;
}
