/*
 * Sends debug archives to the API server one at a time. SendDebugReport queues an archive with its
 * URL and proxy, BeginNext takes the front entry, and StartReportThread gives it a joinable thread
 * whose Entry uploads the file and posts a ReportUploadedEvent to the sink. OnReportUploaded joins
 * that thread, then retries without the proxy or deletes the sent files and moves on. A non-null
 * m_thread means busy, and m_upload ties each event to the attempt that caused it.
 */
#include "app/KXReportUpload.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "app/KXStartup.h"
#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "misc/KXMiscFunctions.h"
#include "platform/CrashDump.h"
#include "service/KXHttpTransfer.h"
#include "service/ServiceUrls.h"

wxDEFINE_EVENT(ReportUploadedEvent, wxThreadEvent);

wxString BuildReportUrl(const wxString& apiBase, const wxString& userName, const wxString& identity) {
  wxString url = apiBase + "/bugreport/";
  url += userName.empty() ? wxString("unknown") : userName;
  url += "/";
  url += wxString("sorvane_") + "vpn:" + KX_VERSION_SHORT;
  url += "/";
  url += wxString::FromUTF8(Base64OfText(identity).c_str());
  return url;
}

wxString ReportIdentityText(const wxString& userFolder) {
  return wxGetUserId() + "|" + wxGetFullHostName().BeforeFirst('.') + "|" + userFolder + "|" + wxGetOsDescription();
}

wxString ReportProxyForLog(const ProxySettings& proxy) {
  if (!proxy.enabled)
    return "NONE";
  wxString address = proxy.address;
  if (address.Find("://") != wxNOT_FOUND)
    address = address.AfterFirst(':').Mid(2);
  // Cuts at the last '@', so a password containing one is removed whole: "user:p@w@host:3128"
  // becomes "host:3128".
  if (address.Find('@') != wxNOT_FOUND)
    address = address.AfterLast('@');
  return address;
}

CReportThread::CReportThread(wxEvtHandler* sink, int upload, std::string url, std::string file, ProxySettings proxy)
    : wxThread(wxTHREAD_JOINABLE), m_sink(sink), m_upload(upload), m_url(std::move(url)), m_file(std::move(file)),
      m_proxy(std::move(proxy)) {}

wxThread::ExitCode CReportThread::Entry() {
  platform::PrepareThreadForCrashes();
  wxString error;
  // An unreadable size does not count as too large; the outcome is then UploadFile's.
  wxULongLong size = wxFileName::GetSize(wxString::FromUTF8(m_file.c_str()));
  // The archive may have grown since start-up looked at it.
  if (size != wxInvalidSize && size.GetValue() > static_cast<unsigned long long>(kx::startup::kMaxDebugArchiveSize))
    error = "The debug archive is larger than 50 MiB";
  else
    error = UploadFile(wxString::FromUTF8(m_url.c_str()), wxString::FromUTF8(m_file.c_str()), m_proxy);
  if (!m_abandoned) {
    auto* event = new wxThreadEvent(ReportUploadedEvent, 0);
    event->SetString(error);
    event->SetInt(m_upload);
    // QueueEvent takes ownership of the event, so it is not deleted here.
    m_sink->QueueEvent(event);
  }
  return nullptr;
}

void DebugReports::SendDebugReport(const wxString& archivePath, const wxConfigBase& settings,
                                   const wxString& userFolder) {
  // An archive handed in while another is on its way waits for its turn:
  // abandoning the earlier one would leave it on disk, sent, to be sent
  // again at every start.
  Pending next;
  wxConfigBase& readable = const_cast<wxConfigBase&>(settings);
  // URL and proxy are fixed now; a later change of the settings does not affect an archive already
  // queued.
  next.url = BuildReportUrl(ApiBaseUrl(), GetUserName(readable), ReportIdentityText(userFolder));
  next.file = archivePath;
  next.userFolder = userFolder;
  LoadProxySettings(settings, next.proxy);
  m_pending.push_back(next);
  if (!Uploading())
    BeginNext();
}

void DebugReports::BeginNext() {
  if (m_pending.empty())
    return;
  Pending next = m_pending.front();
  m_pending.pop_front();
  m_url = next.url;
  m_attempts = 0;
  m_file = next.file;
  m_userFolder = next.userFolder;
  m_proxy = next.proxy;
  StartReportThread();
  // A thread that failed to start posts no event, so nothing else would move the queue on. The
  // skipped archive stays on disk.
  if (!Uploading())
    BeginNext();
}

void DebugReports::StartReportThread() {
  std::lock_guard<std::mutex> hold(m_lock);
  // Each attempt gets a new number, the retry without proxy included.
  ++m_upload;
  m_thread = std::make_unique<CReportThread>(&m_sink, m_upload, std::string(m_url.utf8_str()),
                                             std::string(m_file.utf8_str()), m_proxy);
  const wxThreadError error = m_thread->Run();
  if (error != wxTHREAD_NO_ERROR) {
    LogMessage("Could not run worked thread for debug info - bailing out (error %i)\n", static_cast<int>(error));
    // Makes Uploading() false, which is how the callers learn that the start failed.
    m_thread.reset();
  }
}

void DebugReports::WaitForReportThread(bool abandon) {
  std::unique_ptr<CReportThread> thread;
  {
    // The pointer is moved out under the lock but waited on outside it, so Uploading() never
    // blocks for the length of an upload. A second call finds null and returns.
    std::lock_guard<std::mutex> hold(m_lock);
    thread = std::move(m_thread);
  }
  if (!thread)
    return;
  if (abandon) {
    m_pending.clear();
    thread->Abandon();
    // A result already on its way is ignored by its number.
    ++m_upload;
  }
  // Waits until the upload ends; the transfer's limits bound the wait, and
  // at the program's end its helper has already been ended.
  thread->Wait();
}

bool DebugReports::Uploading() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_thread != nullptr;
}

void DebugReports::OnReportUploaded(const wxThreadEvent& event) {
  // If upload 3 is abandoned, m_upload becomes 4 and a late event carrying 3 stops here.
  if (event.GetInt() != m_upload)
    return;
  // The thread has posted its result and is ending.
  WaitForReportThread(false);
  const wxString error = event.GetString();
  bool done = false;
  bool retrying = false;
  if (m_attempts == 0) {
    if (error.empty()) {
      LogMessage("Debug info uploaded to kestrum server with default proxy info\n");
      done = true;
    } else {
      // Set before the restart, so that the retry's event takes the second branch. The retry
      // happens even if no proxy was enabled.
      m_attempts = 1;
      LogMessage("Error uploading debug info to kestrum server using proxy: %s ( %s )\n",
                 static_cast<const char*>(ReportProxyForLog(m_proxy).utf8_str()),
                 static_cast<const char*>(error.utf8_str()));
      // Cleared only after the log line above has read the proxy.
      m_proxy.Clear();
      StartReportThread();
      // False if the retry could not start; the next archive then has its turn.
      retrying = Uploading();
    }
  } else if (m_attempts == 1) {
    if (error.empty()) {
      LogMessage("Debug info uploaded to kestrum server without proxy info\n");
      done = true;
    } else {
      m_attempts = 2;
      LogMessage("Error uploading debug info to kestrum server without proxy ( %s )\n",
                 static_cast<const char*>(error.utf8_str()));
      LogMessage("Error uploading saved debug info file to kestrum server: keeping it.\n");
    }
  }
  if (done) {
    if (wxFileExists(m_file))
      wxRemoveFile(m_file);
    // The crash dump counts as reported.
    const wxString dump = m_userFolder + kx::startup::kDumpFileName;
    // Left in place, the dump would make PackCrashReport build a new archive for a crash already
    // sent.
    if (wxFileExists(dump))
      wxRemoveFile(dump);
  }
  if (!retrying)
    BeginNext();
}
