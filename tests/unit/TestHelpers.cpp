#include "TestHelpers.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <wx/config.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>

#include "base/AppState.h"
#include "base/KXLog.h"

TempFolder::TempFolder() {
  char pattern[] = "/tmp/sorvane-test-XXXXXX";
  m_path = mkdtemp(pattern);
}

TempFolder::~TempFolder() {
  // Make everything removable again, then remove it.
  std::string cmd = "chmod -R u+rwx '" + Str() + "' 2>/dev/null; rm -rf '" + Str() + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

wxString TempFolder::Write(const wxString& name, const std::string& content) const {
  wxString path = Path() + name;
  std::ofstream out(std::string(path.utf8_str()), std::ios::binary);
  out << content;
  return path;
}

std::string ReadFile(const wxString& path) {
  std::ifstream in(std::string(path.utf8_str()), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int FileMode(const wxString& path) {
  struct stat st;
  if (stat(path.fn_str(), &st) != 0)
    return -1;
  return st.st_mode & 07777;
}

TestSettings::TestSettings(const TempFolder& folder, const std::string& content) {
  m_path = folder.Write("settings.ini", content);
  m_config = std::make_unique<wxFileConfig>(wxString(), wxString(), m_path, wxString(), wxCONFIG_USE_LOCAL_FILE);
}

void TestSettings::Replace(const std::string& content) {
  m_config->DeleteAll();
  wxStringTokenizer lines(wxString::FromUTF8(content), "\n", wxTOKEN_STRTOK);
  while (lines.HasMoreTokens()) {
    const wxString line = lines.GetNextToken();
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
  Logger::Get().Reset();
  kx::AppState::Get().Reset();
}

std::string ScopedLog::Text() const {
  return ReadFile(m_folder.Path() + "test.log");
}

platform::KeyringReply FakeKeyring::Lookup(const std::string& user) {
  ++calls;
  platform::KeyringReply reply;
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
  items.clear();
  reply.status = platform::KeyringStatus::Ok;
  return reply;
}
