/*
 * Runs the steps of the network test: web requests, the location list, a trial VPN connection, a
 * page load through it, the stop and a last direct check. Threaded tasks fetch in Run and let a
 * Judge function turn the result into m_status and m_message; the two process tasks poll the
 * engine's files and call ReportFinished themselves. The steps depend on their order, as the list
 * is installed before a location is picked and the trial engine stays up from one task to a later
 * one. Starting and stopping that engine share one exit event, which has to be reset before
 * another engine starts.
 */
#include "nettest/NetworkTestTasks.h"

#include <wx/app.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "base/KXVersion.h"
#include "base/Translate.h"
#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "vpn/EngineLaunch.h"
#include "vpn/KXExitEvent.h"
#include "vpn/StatusMonitor.h"

namespace {

constexpr const char* kTrialSuffix = ".test";

// Gives no value when the file is missing, can't be opened or can't be read, so a poll can simply
// look again later. wxLogNull keeps wxWidgets from logging an error on each of those polls.
std::optional<wxString> ReadTextFile(const wxString& path) {
  wxLogNull quiet;
  if (!wxFileExists(path))
    return std::nullopt;
  wxFFile file(path, "rb");
  wxString text;
  if (!file.IsOpened() || !file.ReadAll(&text, wxConvUTF8))
    return std::nullopt;
  return text;
}

// Up to three loads while not cancelled and no body arrived, waiting after
// each failed one.
FetchResult LoadWithRetries(CRQItemizedProgressTask& task, const std::function<bool()>& cancelled,
                            const std::function<bool(int)>& wait, const wxString& url, const ProxySettings& proxy,
                            int waitMilliseconds, const wxString& retryText) {
  FetchResult result;
  // The third failure waits as well: three failed loads at 3000 ms spend 9 seconds waiting, at
  // 5000 ms 15 seconds. When cancelled before the first load, the caller judges a default
  // FetchResult.
  for (int attempt = 0; attempt < 3 && !cancelled(); ++attempt) {
    result = FetchUrl(url, proxy);
    // Any body ends the retries, even an unexpected one; whether it is the right page is left to
    // the caller's Judge function.
    if (result.size > 0)
      break;
    task.ReportProgress(retryText);
    if (!wait(waitMilliseconds))
      break;
  }
  return result;
}

} // namespace

wxString CKXHTTPCheckClassNoProxy::Describe() const {
  return wxString::Format(_("Testing direct connection to http://%s"), WebHostOf(m_in.webBase));
}

void CKXHTTPCheckClassNoProxy::Run() {
  // Passes a default ProxySettings instead of m_in.proxy, as this check is about the connection
  // without the user's proxy.
  const TaskOutcome outcome =
      JudgeDirectCheck(FetchUrl(m_in.webBase + "/", ProxySettings()), m_directOnly, WebHostOf(m_in.webBase));
  m_status = outcome.status;
  m_message = outcome.message;
}

wxString CKXHTTPCheckClassWithProxy::Describe() const {
  return wxString::Format(_("Testing connection to %s via proxy"), KX_COMPANY_NAME);
}

void CKXHTTPCheckClassWithProxy::Run() {
  if (!m_in.proxy.enabled) {
    m_status = TaskSucceeded;
    m_message = _("No user-defined proxy on proxy test, skipped.");
    return;
  }
  const TaskOutcome outcome =
      JudgeProxyCheck(FetchUrl(m_in.testBase + "/testconnection/text/", m_in.proxy), WebHostOf(m_in.webBase));
  m_status = outcome.status;
  m_message = outcome.message;
}

wxString CKXCheckHTTPvsHTTPSClassWithProxy::Describe() const {
  return wxString::Format(_("Testing HTTP and HTTPS connection to %s via proxy"), KX_COMPANY_NAME);
}

// Adds one line to m_message for the scheme, after a line break if there is text already. m_status
// holds this scheme's result only until Run puts the joint verdict of JudgeSchemes in its place.
bool CKXCheckHTTPvsHTTPSClassWithProxy::CheckScheme(const wxString& url) {
  if (!m_message.empty())
    m_message += "\n";
  const SchemeCheck check = JudgeScheme(url, FetchUrl(url, m_in.proxy));
  m_message += check.line;
  m_status = check.status;
  return check.ok;
}

void CKXCheckHTTPvsHTTPSClassWithProxy::Run() {
  if (!m_in.proxy.enabled) {
    m_status = TaskSucceeded;
    m_message = _("No user-defined proxy on proxy test, skipped.");
    return;
  }
  // The same server answers both schemes on one port.
  const wxString path = WebHostOf(m_in.testBase) + "/testconnection/text/";
  const bool httpOk = CheckScheme("http://" + path);
  if (TestDestroy())
    return;
  const bool httpsOk = CheckScheme("https://" + path);
  const TaskOutcome outcome = JudgeSchemes(httpOk, httpsOk);
  m_message += outcome.message;
  m_status = outcome.status;
}

wxString CKXFetchProxyList::Describe() const {
  return wxString::Format(_("Retrieving locations list from %s"), KX_COMPANY_NAME);
}

void CKXFetchProxyList::Run() {
  const FetchResult result = FetchUrl(m_in.listUrl, m_in.proxy);
  // Checked after the fetch, which may have taken long: a cancelled run must not replace the
  // user's locations.
  if (TestDestroy()) {
    m_status = TaskCancelled;
    m_message = _("The user cancelled the proxy list fetching.");
    return;
  }
  bool parsed = false;
  if (result.size > 0) {
    // Checked here, installed on the main thread, which owns the tree.
    int counter = TAL_CountryBase;
    // The parsed tree is only compared with null and then dropped. The local counter keeps this
    // trial parse from touching any numbering of the installed list.
    parsed = ParseLocationDocument(wxString::FromUTF8(result.body.data(), result.body.size()), counter) != nullptr;
  }
  const TaskOutcome outcome = JudgeListFetch(result, parsed);
  m_status = outcome.status;
  m_message = outcome.message;
  if (result.size > 0) {
    // Three cases: a usable list is installed, a body that doesn't parse sends an empty text,
    // which brings the cached list back, and a reply without a body installs nothing.
    const wxString text = parsed ? wxString::FromUTF8(result.body.data(), result.body.size()) : wxString();
    // The install happens before the task's end is posted, so the next task
    // finds the new list.
    InstallOnMainThread([this, text] { m_host.InstallLocationList(text); });
  }
}

// The end handler given to the host captures this task, so it has to be released before the task
// goes away.
CKXTryVPNConnections::~CKXTryVPNConnections() {
  Release();
}

wxString CKXTryVPNConnections::Describe() const {
  return _("Testing connection to a randomly selected VPN");
}

// Lets go of the engine without stopping it. Clearing m_pid makes a second call, such as the
// destructor's after a successful connection, do nothing.
void CKXTryVPNConnections::Release() {
  if (m_pid != 0) {
    m_host.ReleaseTrialEngine();
    m_pid = 0;
  }
}

bool CKXTryVPNConnections::Start() {
  SignalExitEvent();
  TalCountry* country = m_host.PickLocation();
  if (!country) {
    // No trial engine will read the stop request: withdrawn, or the user's
    // next engine would stop as soon as it starts.
    ResetExitEvent();
    m_status = TaskError;
    m_message = _("Could not find one enabled VPN server in 20 retries.");
    ReportFinished();
    return false;
  }
  ReportProgress(_("Testing VPN connection to: ") + country->name);
  // Must come before the launch, or the trial engine would find the stop request signalled above.
  ResetExitEvent();
  m_pid = m_host.StartTrialEngine(country->host, country->port,
                                  [this](long pid, int exitCode) { OnProcessEnd(pid, exitCode); });
  if (m_pid == 0) {
    m_status = TaskError;
    // Only the message is taken from JudgeTrialEnd, with -1 and "Undefined" standing for an engine
    // that never ran; the status is set directly.
    m_message = JudgeTrialEnd(-1, "Undefined").message;
    ReportFinished();
    return false;
  }
  // Reached only with an engine running; both failures above have already reported their end and
  // return false.
  return CRQItemizedProgressProcessTask::Start();
}

void CKXTryVPNConnections::Run() {
  m_lastState = "Starting";
}

void CKXTryVPNConnections::OnPoll() {
  // A poll can still arrive after Stop or after the end was reported; it must not change the
  // result or report a second end.
  if (m_status == TaskCancelled || IsFinished())
    return;
  const EngineFiles files = EngineFiles::In(m_in.userFolder, kTrialSuffix);
  const std::optional<wxString> text = ReadTextFile(files.status);
  if (!text)
    return;
  // While the status file holds no state yet, the loop body doesn't run and the credential files
  // stay for the engine to read.
  for (const wxString& state : ParseEngineStatus(*text).states) {
    {
      // The engine has read its credentials by now.
      wxLogNull quiet;
      for (const wxString& path : {files.credentials, files.oldCredentials})
        if (wxFileExists(path))
          wxRemoveFile(path);
    }
    if (state != m_lastState) {
      m_lastState = state;
      ReportProgress(_("VPN connection reached status: ") + state);
    }
    if (state == "CONNECTED") {
      // Polling stops before the end is reported, and the return leaves any later states in the
      // file unread.
      StopPolling();
      m_status = TaskSucceeded;
      m_message = _("No error connecting to the VPN server");
      // The engine stays up for the page load; its end is no longer ours.
      Release();
      ReportFinished();
      return;
    }
  }
}

void CKXTryVPNConnections::OnProcessEnd(long WXUNUSED(pid), int exitCode) {
  // The engine is gone, so there is nothing left for Release to let go of, even if the task was
  // cancelled.
  m_pid = 0;
  if (m_status == TaskCancelled || IsFinished())
    return;
  StopPolling();
  // No trial engine is left to take a stop request, and one left set would stop the next engine.
  ResetExitEvent();
  // Keeps the low byte as a signed number, so an exit code of 255 is judged as -1, while 0 and 1
  // stay as they are.
  const TaskOutcome outcome = JudgeTrialEnd(static_cast<int8_t>(exitCode & 0xff), m_lastState);
  m_status = outcome.status;
  m_message = outcome.message;
  ReportFinished();
}

bool CKXTryVPNConnections::Stop() {
  // Set first, as OnPoll and OnProcessEnd return early on TaskCancelled and so can't overwrite the
  // cancelled result.
  m_status = TaskCancelled;
  StopPolling();
  // The stop is signalled only while this task holds an engine; otherwise the request would wait
  // for the user's next one. Release goes first, so the engine's end isn't reported here.
  if (m_pid != 0) {
    Release();
    SignalExitEvent();
  }
  CRQItemizedProgressProcessTask::Stop();
  m_message = _("The connection to the VPN server was cancelled by the user");
  ReportFinished();
  return true;
}

wxString CKXTestVPNConnection::Describe() const {
  return _("Testing if web pages load from the VPN server connection");
}

void CKXTestVPNConnection::Run() {
  // The retry text names the seconds itself, so it has to follow kVerifyRetryMilliseconds when
  // that changes. The same holds for kRestoreRetryMilliseconds in CKXTestDirectConnection.
  const FetchResult result = LoadWithRetries(
      *this, [this] { return TestDestroy(); }, [this](int ms) { return SleepUnlessCancelled(ms); },
      m_in.testBase + "/testconnection/verify", m_in.proxy, kVerifyRetryMilliseconds,
      _("Web page load error, waiting 3 seconds for retry"));
  const TaskOutcome outcome = JudgeVerify(result, WebHostOf(m_in.webBase));
  m_status = outcome.status;
  m_message = outcome.message;
}

wxString CKXDisconnectVPNConnection::Describe() const {
  return _("Disconnecting from the VPN server");
}

bool CKXDisconnectVPNConnection::Start() {
  // Taken before the stop is signalled, so the time limit counts from the request.
  m_startTime = m_host.Now();
  SignalExitEvent();
  return CRQItemizedProgressProcessTask::Start();
}

void CKXDisconnectVPNConnection::OnPoll() {
  if (m_status == TaskCancelled || IsFinished())
    return;
  const std::optional<wxString> log = ReadTextFile(EngineFiles::In(m_in.userFolder).engineLog);
  // An unreadable log is passed on as no value rather than ending the poll here, so the elapsed
  // seconds can still decide the outcome. Without an outcome the next poll looks again.
  const std::optional<TaskOutcome> outcome = JudgeEngineStop(log, static_cast<long>(m_host.Now() - m_startTime));
  if (!outcome)
    return;
  m_status = outcome->status;
  m_message = outcome->message;
  StopPolling();
  ReportFinished();
}

bool CKXDisconnectVPNConnection::Stop() {
  StopPolling();
  ResetExitEvent();
  CRQItemizedProgressProcessTask::Stop();
  m_message = _("The disconnection from the VPN server was cancelled by the user");
  ReportFinished();
  return true;
}

wxString CKXTestDirectConnection::Describe() const {
  return _("Testing if the direct connection has been correctly restored");
}

void CKXTestDirectConnection::Run() {
  const FetchResult result = LoadWithRetries(
      *this, [this] { return TestDestroy(); }, [this](int ms) { return SleepUnlessCancelled(ms); }, m_in.webBase + "/",
      m_in.proxy, kRestoreRetryMilliseconds, _("Web page load error, waiting 5 seconds for retry"));
  const TaskOutcome outcome = JudgeRestored(result, WebHostOf(m_in.webBase));
  m_status = outcome.status;
  m_message = outcome.message;
}

std::vector<std::unique_ptr<CRQItemizedProgressTask>> BuildNetworkTestTasks(const NetworkTestInputs& in,
                                                                            TrialHost& host) {
  std::vector<std::unique_ptr<CRQItemizedProgressTask>> tasks;
  // Without a proxy this is told it is the only direct check. The run then has 7 tasks, with a
  // proxy 8; the HTTP and HTTPS check is in both and reports itself skipped when the proxy record
  // isn't enabled.
  tasks.push_back(std::make_unique<CKXHTTPCheckClassNoProxy>(in, !in.proxyEnabled));
  if (in.proxyEnabled)
    tasks.push_back(std::make_unique<CKXHTTPCheckClassWithProxy>(in));
  tasks.push_back(std::make_unique<CKXCheckHTTPvsHTTPSClassWithProxy>(in));
  tasks.push_back(std::make_unique<CKXFetchProxyList>(in, host));
  tasks.push_back(std::make_unique<CKXTryVPNConnections>(in, host));
  tasks.push_back(std::make_unique<CKXTestVPNConnection>(in));
  tasks.push_back(std::make_unique<CKXDisconnectVPNConnection>(in, host));
  tasks.push_back(std::make_unique<CKXTestDirectConnection>(in));
  return tasks;
}
