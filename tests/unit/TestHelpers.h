#pragma once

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
int FileMode(const wxString& path);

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
