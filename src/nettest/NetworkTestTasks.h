#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "nettest/NetworkTestChecks.h"
#include "nettest/RQItemizedProgressTask.h"
#include "service/KXProxySettings.h"
#include "vpn/EngineProcess.h"

class TalCountry;

// The tasks of the network test, in the order of a run. Threaded bodies read
// only what was copied into them on the main thread when the list was made;
// what touches the program's state (the location tree, the trial engine)
// goes through TrialHost on the main thread.

// What the list is made from, read on the main thread.
struct NetworkTestInputs {
  bool proxyEnabled = false; // "ProxyEnabled" is "Yes"
  ProxySettings proxy;       // the record every request of the run uses
  wxString webBase, testBase;
  // The location list address, credentials included: never logged.
  wxString listUrl;
  wxString userFolder; // with its trailing separator
};

// What the tasks ask of the program, on the main thread.
class TrialHost {
public:
  virtual ~TrialHost() = default;
  // Installs a good list as the locations, or with an empty text falls back
  // to the cached list.
  virtual void InstallLocationList(const wxString& text) = 0;
  virtual TalCountry* PickLocation() = 0;
  // Starts the trial engine; its end goes to onEnd until released. The
  // process id, 0 when nothing started.
  virtual long StartTrialEngine(const wxString& host, const wxString& port, EngineEndHandler onEnd) = 0;
  // The task lets go of the trial engine: its end no longer reaches it.
  virtual void ReleaseTrialEngine() = 0;
  // Seconds, for the stop's time limit.
  virtual time_t Now() = 0;
};

class CKXHTTPCheckClassNoProxy : public CRQItemizedProgressThreadedTask {
public:
  CKXHTTPCheckClassNoProxy(const NetworkTestInputs& in, bool directOnly) : m_in(in), m_directOnly(directOnly) {}
  wxString Describe() const override;

protected:
  void Run() override;

private:
  NetworkTestInputs m_in;
  bool m_directOnly;
};

class CKXHTTPCheckClassWithProxy : public CRQItemizedProgressThreadedTask {
public:
  explicit CKXHTTPCheckClassWithProxy(const NetworkTestInputs& in) : m_in(in) {}
  wxString Describe() const override;

protected:
  void Run() override;

private:
  NetworkTestInputs m_in;
};

class CKXCheckHTTPvsHTTPSClassWithProxy : public CRQItemizedProgressThreadedTask {
public:
  explicit CKXCheckHTTPvsHTTPSClassWithProxy(const NetworkTestInputs& in) : m_in(in) {}
  wxString Describe() const override;

protected:
  void Run() override;

private:
  bool CheckScheme(const wxString& url);
  NetworkTestInputs m_in;
};

class CKXFetchProxyList : public CRQItemizedProgressThreadedTask {
public:
  CKXFetchProxyList(const NetworkTestInputs& in, TrialHost& host) : m_in(in), m_host(host) {}
  wxString Describe() const override;

protected:
  void Run() override;

private:
  NetworkTestInputs m_in;
  TrialHost& m_host;
};

class CKXTryVPNConnections : public CRQItemizedProgressProcessTask {
public:
  CKXTryVPNConnections(const NetworkTestInputs& in, TrialHost& host, int pollMilliseconds = 1000)
      : CRQItemizedProgressProcessTask(pollMilliseconds), m_in(in), m_host(host) {}
  ~CKXTryVPNConnections() override;
  wxString Describe() const override;
  bool Start() override;
  bool Stop() override;
  const wxString& LastState() const { return m_lastState; }

protected:
  void Run() override;
  void OnPoll() override;
  void OnProcessEnd(long pid, int exitCode) override;

private:
  void Release();
  NetworkTestInputs m_in;
  TrialHost& m_host;
  long m_pid = 0;
  wxString m_lastState = "Undefined";
};

class CKXTestVPNConnection : public CRQItemizedProgressThreadedTask {
public:
  explicit CKXTestVPNConnection(const NetworkTestInputs& in) : m_in(in) {}
  wxString Describe() const override;

protected:
  void Run() override;

private:
  NetworkTestInputs m_in;
};

class CKXDisconnectVPNConnection : public CRQItemizedProgressProcessTask {
public:
  CKXDisconnectVPNConnection(const NetworkTestInputs& in, TrialHost& host, int pollMilliseconds = 1000)
      : CRQItemizedProgressProcessTask(pollMilliseconds), m_in(in), m_host(host) {}
  wxString Describe() const override;
  bool Start() override;
  bool Stop() override;

protected:
  void Run() override {}
  void OnPoll() override;
  void OnProcessEnd(long, int) override {}

private:
  NetworkTestInputs m_in;
  TrialHost& m_host;
  time_t m_startTime = 0;
};

class CKXTestDirectConnection : public CRQItemizedProgressThreadedTask {
public:
  explicit CKXTestDirectConnection(const NetworkTestInputs& in) : m_in(in) {}
  wxString Describe() const override;

protected:
  void Run() override;

private:
  NetworkTestInputs m_in;
};

// The tasks of a run in their order: the proxy check only with a proxy.
std::vector<std::unique_ptr<CRQItemizedProgressTask>> BuildNetworkTestTasks(const NetworkTestInputs& in,
                                                                            TrialHost& host);

// Seconds between two page loads that failed.
inline constexpr int kVerifyRetryMilliseconds = 3000;
inline constexpr int kRestoreRetryMilliseconds = 5000;
