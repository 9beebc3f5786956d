#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

// Sets or unsets environment variables for the life of the object and puts
// the previous values back afterwards.
class ScopedEnvironment {
public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : m_saved) {
      if (value)
        Put(name, value->c_str());
      else
        Put(name, nullptr);
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    Put(name, value.c_str());
  }
  void Unset(const std::string& name) {
    Save(name);
    Put(name, nullptr);
  }
  // Every variable the proxy detection reads.
  void ClearProxyVariables() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      Unset(name);
  }

private:
  // On Windows an empty value removes the variable, for the C runtime and
  // for the system's environment block alike.
  static void Put(const std::string& name, const char* value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value ? value : "");
#else
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
#endif
  }
  void Save(const std::string& name) {
    if (m_saved.count(name))
      return;
    const char* value = std::getenv(name.c_str());
    m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> m_saved;
};
