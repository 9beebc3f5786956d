/*
 * Runs the external programs that the service tests talk to: the testbed and four proxies, each
 * held by a ServerProcess. The testbed has to come first, because its READY line supplies the URLs
 * whose ports go into the tinyproxy configurations. Spawning doesn't mean being ready, so the
 * testbed's output is polled for that line and the proxies' ports are polled for connections.
 * While the servers run, SetFaults steers the testbed through a file in its state directory.
 */
#include "ServiceFixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <cjson/cJSON.h>

// POSIX leaves this declaration to the program. Handing it to posix_spawnp gives the servers the
// environment of the test run.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// Gives "" for a missing key, a value that isn't a string and a null object alike, so after a
// failed parse every URL comes out empty and StartTestbed's check catches it.
std::string JsonText(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

int PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

} // namespace

// Ends a process the object already holds, so it owns at most one. True means that the program was
// spawned, not that it is serving yet.
bool ServerProcess::Start(const std::vector<std::string>& argv, const std::string& outputPath, std::string* error) {
  Stop();
  m_outputPath = outputPath;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added: stdout must already point to the file when
  // stderr is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so the servers that fork (danted) end as a whole.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 stands for the child's own pid, which is what lets Stop address the whole group as
  // -m_pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The argument vector needs writable char pointers. They point into this copy, which therefore
  // has to live until the spawn call is over.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // Finds names without a slash through PATH, and returns the error number itself instead of
  // setting errno.
  int result = posix_spawnp(&m_pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    // The pid is unspecified after a failed spawn; -1 makes Running and Stop treat the object as
    // not started.
    m_pid = -1;
    if (error)
      *error = argv[0] + ": " + strerror(result);
    return false;
  }
  return true;
}

bool ServerProcess::Running() {
  if (m_pid <= 0)
    return false;
  // Zeroed because waitid succeeds with si_pid 0 while the child is still running.
  siginfo_t info{};
  // WNOWAIT keeps the pid (and so the group id) ours until Stop reaps it.
  return waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void ServerProcess::Stop() {
  if (m_pid <= 0)
    return;
  // Asks the whole group to end and gives the leader up to 5 seconds. Since Running doesn't reap
  // it, the pid can't be reused before the SIGKILL below.
  kill(-m_pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Whatever is left of the group, the leader included.
  kill(-m_pid, SIGKILL);
  while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Makes another Stop do nothing, such as the one in the destructor after an explicit call.
  m_pid = -1;
}

// Reads the file while the server may still be writing, so the text can stop in the middle of a
// line.
std::string ServerProcess::Output() const {
  return m_outputPath.empty() ? std::string() : ReadFile(m_outputPath);
}

bool WaitForPort(int port, ServerProcess& server, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A server that has exited ends the wait at once instead of using up the timeout.
  while (Clock::now() < deadline && server.Running()) {
    // Each attempt takes a new socket, as POSIX leaves the state of one unspecified after a failed
    // connect.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released again before returning; 0 means that no port could be had.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

TestService& TestService::Get() {
  static TestService service;
  return service;
}

bool TestService::Start(std::string* error) {
  return StartTestbed(error) && StartProxies(error);
}

void TestService::Stop() {
  for (ProxyServer* proxy : {&httpOpen, &httpAuth, &socksOpen, &socksAuth})
    proxy->process.Stop();
  m_testbed.Stop();
}

bool TestService::StartTestbed(std::string* error) {
  stateDir = m_folder.Str() + "/state";
  // Only "localhost" is in the certificate, so "127.0.0.1" is a wrong name.
  if (!m_testbed.Start({SORVANE_TESTBED, "--state", stateDir, "--hosts", "localhost"}, m_folder.Str() + "/testbed.out",
                       error))
    return false;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string output;
  size_t ready = std::string::npos;
  while (Clock::now() < deadline && m_testbed.Running()) {
    output = m_testbed.Output();
    ready = output.find("READY ");
    // Only a line break after the marker shows that the JSON has been written completely.
    if (ready != std::string::npos && output.find('\n', ready) != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Repeats the test because the loop also ends on timeout or when the testbed exits.
  if (ready == std::string::npos || output.find('\n', ready) == std::string::npos) {
    *error = "the testbed did not get ready:\n" + output;
    return false;
  }
  // "READY " has 6 characters. With the marker at 0 and the line break at 20, the JSON starts at 6
  // and is 14 characters long.
  std::string line = output.substr(ready + 6, output.find('\n', ready) - ready - 6);
  std::unique_ptr<cJSON, JsonDeleter> json(cJSON_Parse(line.c_str()));
  apiUrl = JsonText(json.get(), "api");
  ssoUrl = JsonText(json.get(), "sso");
  testUrl = JsonText(json.get(), "test");
  webUrl = JsonText(json.get(), "web");
  caFile = JsonText(json.get(), "ca");
  blackholeUrl = JsonText(json.get(), "blackhole");
  testPort = PortOf(testUrl);
  if (apiUrl.empty() || ssoUrl.empty() || testUrl.empty() || webUrl.empty() || caFile.empty() || blackholeUrl.empty() ||
      !testPort) {
    *error = "unexpected READY line: " + line;
    return false;
  }
  return true;
}

bool TestService::StartProxies(std::string* error) {
  std::string dir = m_folder.Str();
  std::string connectPorts;
  // Once ConnectPort lines are present, tinyproxy allows CONNECT to the listed ports only, here
  // those of the API, test and web URLs.
  for (const std::string& url : {apiUrl, testUrl, webUrl})
    connectPorts += "ConnectPort " + std::to_string(PortOf(url)) + "\n";
  auto tinyproxy = [&](ProxyServer& proxy, const char* name, const char* auth) {
    proxy.port = FreePort();
    std::string conf = dir + "/" + name + ".conf";
    m_folder.Write(wxString(name) + ".conf", "Port " + std::to_string(proxy.port) +
                                                 "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                                 "LogLevel Connect\nMaxClients 20\n" +
                                                 auth + connectPorts);
    // The -d switch keeps tinyproxy in the foreground, so the spawned pid remains the server's.
    return proxy.process.Start({"tinyproxy", "-d", "-c", conf}, dir + "/" + name + ".out", error);
  };
  if (!tinyproxy(httpOpen, "tinyproxy-open", "") || !tinyproxy(httpAuth, "tinyproxy-auth", "BasicAuth user pass\n"))
    return false;

  socksOpen.port = FreePort();
  // The user lines are written only when running as root, where danted can switch between the two
  // accounts.
  std::string privileges = geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "";
  m_folder.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(socksOpen.port) +
                                    "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n" + privileges +
                                    "client pass {\n  from: 127.0.0.1/32 to: 0.0.0.0/0\n}\n"
                                    "socks pass {\n  from: 127.0.0.1/32 to: 0.0.0.0/0\n  command: connect\n"
                                    "  log: connect\n}\n");
  if (!socksOpen.process.Start({"danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"}, dir + "/danted.out",
                               error))
    return false;

  socksAuth.port = FreePort();
  if (!socksAuth.process.Start(
          {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksAuth.port), "-u", "user", "-P", "pass"},
          dir + "/microsocks.out", error))
    return false;

  // Waiting begins after all four have been spawned, so their start-up times overlap.
  for (ProxyServer* proxy : {&httpOpen, &httpAuth, &socksOpen, &socksAuth}) {
    if (!WaitForPort(proxy->port, proxy->process, 10000)) {
      *error = "a proxy did not start:\n" + proxy->process.Output();
      return false;
    }
  }
  return true;
}

void TestService::SetFaults(const std::string& json) const {
  std::string path = stateDir + "/faults.json";
  if (json.empty()) {
    // Having no file means having no overrides; a file that is already absent is fine.
    std::remove(path.c_str());
    return;
  }
  // Renamed into place, so no request sees half a file.
  std::string temporary = path + ".new";
  // Written next to the target so that the rename stays within one file system, where it replaces
  // an existing file in one step.
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file)
    return;
  std::fwrite(json.data(), 1, json.size(), file);
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());
}
