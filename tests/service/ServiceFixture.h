#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "../unit/TestHelpers.h"

// A server started for the tests: its own process group, output into a
// file, ended (with everything it forked) when the object goes.
class ServerProcess {
public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False with a reason when the program can't be started.
  bool Start(const std::vector<std::string>& argv, const std::string& outputPath, std::string* error);
  void Stop();
  bool Running();
  std::string Output() const;

private:
  pid_t m_pid = -1;
  std::string m_outputPath;
};

// Waits until something accepts connections on the loopback port.
bool WaitForPort(int port, ServerProcess& server, int timeoutMs);
// A port nobody listens on right now.
int FreePort();

// The reference service and the proxies, started once for the whole run.
struct ProxyServer {
  ServerProcess process;
  int port = 0;
};

class TestService {
public:
  static TestService& Get();

  // Starts everything; false with a reason when something can't start.
  bool Start(std::string* error);
  void Stop();

  std::string apiUrl, ssoUrl, testUrl, webUrl, caFile, stateDir;
  // An address whose packets are dropped.
  std::string blackholeUrl;
  int testPort = 0;

  ProxyServer httpOpen;  // tinyproxy
  ProxyServer httpAuth;  // tinyproxy, Basic "user" / "pass"
  ProxyServer socksOpen; // danted: SOCKS4 and SOCKS5 without authentication
  ProxyServer socksAuth; // microsocks: SOCKS5, "user" / "pass"

  // Replaces the testbed's reply overrides; "" removes them.
  void SetFaults(const std::string& json) const;

private:
  bool StartTestbed(std::string* error);
  bool StartProxies(std::string* error);

  TempFolder m_folder;
  ServerProcess m_testbed;
};
