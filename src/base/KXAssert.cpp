/*
 * Turns a failed framework assertion into log text: the installed handler hands its arguments to
 * the report, which logs the condition and then a backtrace collected frame by frame by a stack
 * walker. The assertion handler is process-wide state that the report takes out while it works and
 * puts back at its end.
 */
#include "base/KXAssert.h"

#include <cstdint>

#include <wx/debug.h>
#include <wx/stackwalk.h>

#include "base/KXLog.h"

namespace {

class NWStackWalker : public wxStackWalker {
public:
  const wxString& Text() const { return m_text; }

protected:
  void OnStackFrame(const wxStackFrame& frame) override {
    m_text += wxString::Format("[%u] ", static_cast<unsigned>(frame.GetLevel()));
    // A frame without a symbol name shows its address in place of name and module.
    if (frame.GetName().empty())
      m_text +=
          wxString::Format("0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frame.GetAddress())));
    else
      m_text += frame.GetName() + " (" + frame.GetModule() + ")";
    if (frame.HasSourceLocation())
      m_text += " at " + frame.GetFileName() + wxString::Format(":%li", static_cast<long>(frame.GetLine()));
    else
      m_text += " (Unknown file/line)";
    m_text += "\n";
  }

private:
  wxString m_text;
};

void AssertHandler(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  ReportAssertFailure(file, line, func, cond, msg);
}

} // namespace

wxString GetBacktrace() {
  NWStackWalker walker;
  // At most 200 frames, so a runaway recursion can't grow the text without limit.
  walker.Walk(1, 200);
  return walker.Text();
}

void ReportAssertFailure(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg) {
  // An assertion inside the report must not recurse into it.
  wxAssertHandler_t previous = wxSetAssertHandler(nullptr);
  // The utf8_str() buffers are temporaries that live until the end of this statement, so their
  // pointers can't be kept for a later one.
  LogMessage("*** WARNING: Assert on %s:%i (%s): Condition %s failed with message \"%s\"\n", file.utf8_str().data(),
             line, func.utf8_str().data(), cond.utf8_str().data(), msg.empty() ? "No message" : msg.utf8_str().data());
  LogMessage("Backtrace:\n%s", GetBacktrace().utf8_str().data());
  wxSetAssertHandler(previous);
}

void InstallAssertHandler() {
  wxSetAssertHandler(AssertHandler);
}
