#pragma once

#include <wx/string.h>

// Debug archives left by earlier sessions. Sending them to the service
// comes with the HTTP transfer; until then an archive is logged and kept.
void SendDebugReport(const wxString& archivePath);
// Waits for a running upload; with abandon its result is discarded.
void WaitForReportThread(bool abandon);
// The outcome of an upload, on the main thread; empty error text: success.
void OnDebugReportUploaded(const wxString& error);
