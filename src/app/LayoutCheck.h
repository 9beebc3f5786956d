#pragma once

// Test builds only (the build option SORVANE_LAYOUT_CHECK, refused for
// release builds): every window the client shows, and every notebook page
// it turns to, is looked at once it is laid out, and the log says whether a
// control with a text (label, check box, radio button, button, choice,
// group box) got less room than its text needs or sticks out of its parent:
//   Layout check: "TITLE": N controls fit in WxH (reaching furthest: wxCheckBox "LABEL")
//   Layout check: "TITLE": clipped: wxCheckBox "LABEL" 180x20 of 240x20
//   Layout check: "TITLE": outside: wxButton "LABEL" at 300,10 180x30 in 400x200
// The layout tests read these lines in each language they run in.
void ArmLayoutCheck();
