#include "app/KXReportUpload.h"

#include "base/KXLog.h"

void SendDebugReport(const wxString& archivePath) {
  LogMessage("Debug archive %s kept: it will be sent when uploads are available.\n",
             static_cast<const char*>(archivePath.utf8_str()));
}

void WaitForReportThread(bool WXUNUSED(abandon)) {}

void OnDebugReportUploaded(const wxString& WXUNUSED(error)) {}
