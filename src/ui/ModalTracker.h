#pragma once

#include <vector>

#include <wx/modalhook.h>

class wxDialog;

// Every modal window the program has open, innermost last: the framework's
// dialogs and the toolkit's own message boxes (which no walk over the
// top-level windows finds on GTK). The close of the program ends them first.
class ModalTracker : public wxModalDialogHook {
public:
  bool AnyOpen() const { return !m_open.empty(); }
  // A wait of the main thread (base/LoopWait) began inside the innermost
  // modal's loop and still runs: the wait must return before that loop can
  // end (ending the modal now would quit the wait's loop instead of its own).
  bool WaitAboveInnermost() const;
  // Asks the innermost modal to end as if cancelled; false when none is open.
  // It ends once its own loop returns.
  bool EndInnermost();

protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog* dialog) override;

private:
  struct Open {
    wxDialog* dialog;
    // The main thread's waits in flight when it opened.
    int waitsBelow;
  };
  std::vector<Open> m_open;
};
