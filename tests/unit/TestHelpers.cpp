#include "TestHelpers.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <wx/config.h>
#include <wx/dir.h>
#include <wx/filename.h>

#include "app/KXAppState.h"
#include "app/KXLog.h"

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

ScopedConfig::ScopedConfig(const TempFolder& folder, const std::string& content) {
  m_path = folder.Write("settings.ini", content);
  auto* config = new wxFileConfig(wxString(), wxString(), m_path, wxString(), wxCONFIG_USE_LOCAL_FILE);
  delete wxConfigBase::Set(config);
}

ScopedConfig::~ScopedConfig() {
  delete wxConfigBase::Set(nullptr);
}

ScopedLog::ScopedLog() {
  KXLogger::Get().Reset();
  kx::AppState::Get().Reset();
  KXLogger::Get().Open(m_folder.Path() + "test.log");
}

ScopedLog::~ScopedLog() {
  KXLogger::Get().Reset();
  kx::AppState::Get().Reset();
}

std::string ScopedLog::Text() const {
  return ReadFile(m_folder.Path() + "test.log");
}
