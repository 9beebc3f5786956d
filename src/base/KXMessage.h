#pragma once

#include <functional>

#include <wx/string.h>

// The message-box logic without the box: logs the message, asks the given
// presenter for the answer when the box is to be shown, logs the answer, and
// marks the run as failed when the box carries the error icon.
// Returns the answer (wxOK when nothing was shown).
int ShowMessageWith(const wxString& message, bool show, long style, const std::function<int()>& present);

// A notice for the log only: ShowMessage without a box.
void LogNotice(const wxString& message, long style);

// The log line for a message-box answer ("*YES\n", "*OK\n", ...).
std::string AnswerLogLine(int answer);
