#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <wx/config.h>
#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "service/KXProxySettings.h"

// The outcome of one upload (a thread event, which the framework copies
// safely between threads): the string is the error text, empty on
// success; the int names the upload it belongs to.
wxDECLARE_EVENT(ReportUploadedEvent, wxThreadEvent);

// "<api>/bugreport/<user or "unknown">/sorvane_vpn:2.9.3/<base64 identity>";
// the Base64 text goes in as it is.
wxString BuildReportUrl(const wxString& apiBase, const wxString& userName, const wxString& identity);
// "<user id>|<host up to its first '.'>|<user folder>|<OS description>"
wxString ReportIdentityText(const wxString& userFolder);
// The proxy as the upload log names it: "host:port", or "NONE" when off;
// credentials written into the address are left out.
wxString ReportProxyForLog(const ProxySettings& proxy);

// One upload of a debug archive. Joinable: the upload that owns it waits for
// it and deletes it, so it never ends while someone still points at it.
class CReportThread : public wxThread {
public:
  CReportThread(wxEvtHandler* sink, int upload, std::string url, std::string file, ProxySettings proxy);

  // The result will not be posted (when it has not been already).
  void Abandon() { m_abandoned = true; }

protected:
  ExitCode Entry() override;

private:
  wxEvtHandler* m_sink;
  const int m_upload;
  const std::string m_url, m_file;
  const ProxySettings m_proxy;
  std::atomic<bool> m_abandoned{false};
};

// Debug archives left by earlier sessions go to the API server's bug
// report endpoint, one at a time, on a thread of their own: first through
// the configured proxy, then once without. A sent archive is deleted with
// the crash dump it reports; one that failed twice stays for the next start.
// Everything here but the thread runs on the main thread.
class DebugReports {
public:
  // Results are posted to sink as ReportUploadedEvent; its handler calls
  // OnReportUploaded.
  explicit DebugReports(wxEvtHandler& sink) : m_sink(sink) {}
  ~DebugReports() { WaitForReportThread(true); }
  DebugReports(const DebugReports&) = delete;
  DebugReports& operator=(const DebugReports&) = delete;

  // Sends the archive with the proxy and user name in settings: at once, or
  // after the archives handed in before it, each with its own result.
  void SendDebugReport(const wxString& archivePath, const wxConfigBase& settings, const wxString& userFolder);
  // Waits for a running upload; with abandon its result is discarded, and
  // so are the archives still waiting (they stay on disk).
  void WaitForReportThread(bool abandon);
  void OnReportUploaded(const wxThreadEvent& event);

  // 0 with the configured proxy, 1 without proxy, 2 when both failed.
  int AttemptCount() const { return m_attempts; }
  bool Uploading();

private:
  struct Pending {
    wxString url, file, userFolder;
    ProxySettings proxy;
  };
  void BeginNext();
  void StartReportThread();

  wxEvtHandler& m_sink;
  // Guards the thread pointer.
  std::mutex m_lock;
  std::unique_ptr<CReportThread> m_thread;
  ProxySettings m_proxy;
  wxString m_url;
  wxString m_file;
  wxString m_userFolder;
  std::deque<Pending> m_pending;
  int m_attempts = 0;
  // Names the current upload; results of abandoned ones are ignored.
  int m_upload = 0;
};
