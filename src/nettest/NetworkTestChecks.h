#pragma once

#include <optional>

#include <wx/string.h>

#include "service/KXHttpTransfer.h"

// What each network-test task makes of what it saw: plain functions of the
// transfer's result (or the engine's files), so the texts and statuses are
// tested without a network.

struct TaskOutcome {
  int status;
  wxString message;
};

// The web site's host as the messages show it: the base address without its
// scheme ("www.sorvane.example", "localhost:8443").
wxString WebHostOf(const wxString& baseUrl);

TaskOutcome JudgeDirectCheck(const FetchResult& result, bool directOnly, const wxString& webHost);
TaskOutcome JudgeProxyCheck(const FetchResult& result, const wxString& webHost);

// One scheme of the HTTP and HTTPS check: the line it adds to the message,
// its status, and whether the scheme worked.
struct SchemeCheck {
  wxString line;
  int status;
  bool ok;
};
SchemeCheck JudgeScheme(const wxString& url, const FetchResult& result);
// What the two schemes together mean: the text appended and the status.
TaskOutcome JudgeSchemes(bool httpOk, bool httpsOk);

// The location list: parsed tells whether the reply held a usable list.
TaskOutcome JudgeListFetch(const FetchResult& result, bool parsed);
// The page load through the tunnel.
TaskOutcome JudgeVerify(const FetchResult& result, const wxString& webHost);
// The direct connection once the tunnel is down.
TaskOutcome JudgeRestored(const FetchResult& result, const wxString& webHost);

// The trial engine ended before "CONNECTED".
TaskOutcome JudgeTrialEnd(int exitCode, const wxString& lastState);

// The stop of the trial engine, from its log (none when the log can't be
// read) and the seconds since the stop was asked for; none while it is to be
// looked at again.
std::optional<TaskOutcome> JudgeEngineStop(const std::optional<wxString>& engineLog, long elapsedSeconds);

// The longest reply body a message carries.
inline constexpr size_t kMaxBodyInMessage = 64 * 1024;
