#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <wx/fileconf.h>
#include <wx/string.h>

#include "platform/Keyring.h"

// A fresh temporary folder, removed with everything in it at the end.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // With a trailing separator.
  wxString Path() const { return m_path + "/"; }
  std::string Str() const { return std::string(m_path.utf8_str()); }
  wxString Write(const wxString& name, const std::string& content) const;

private:
  wxString m_path;
};

std::string ReadFile(const wxString& path);
// The permission bits (on Windows: 0600 or 0700 when only the user has
// access, else 0666 or 0777); -1 when path is missing.
int FileMode(const wxString& path);
// False where file permissions can't be seen: under wine, which keeps no
// DACL of a file (it answers with one made from the Unix mode).
bool FilePermissionsKept();
// True when the program runs under wine (the Windows tests on Linux).
bool UnderWine();
// chmod, or on Windows the DACL that stands for the mode.
void SetFileMode(const wxString& path, int mode);
// The path as the file system library takes it (UTF-8 on every system).
std::filesystem::path FsPath(const wxString& path);
// A symbolic link at link to target.
bool MakeLink(const wxString& target, const wxString& link);

// A settings file of the given content, opened as the settings object that
// the code under test is handed.
class TestSettings {
public:
  TestSettings(const TempFolder& folder, const std::string& content);
  wxString FilePath() const { return m_path; }
  // Replaces every entry with those of content ("key=value" lines).
  void Replace(const std::string& content);
  wxConfigBase& Get() { return *m_config; }
  operator wxConfigBase&() { return *m_config; }

private:
  wxString m_path;
  std::unique_ptr<wxFileConfig> m_config;
};

// Captures the log file for the life of the object.
class ScopedLog {
public:
  ScopedLog();
  ~ScopedLog();
  std::string Text() const;

private:
  TempFolder m_folder;
};

// A keyring in memory that counts its calls; unavailable, it answers every
// call so.
class FakeKeyring : public platform::Keyring {
public:
  platform::KeyringReply Lookup(const std::string& user) override;
  platform::KeyringReply Store(const std::string& user, const std::string& secret) override;
  platform::KeyringReply Clear() override;

  // Passwords by user name.
  std::map<std::string, std::string> items;
  bool unavailable = false;
  int calls = 0;
};
