#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/string.h>

// Image resources as bitmaps and tray icons. Main thread only.

// The embedded PNG of that name (any case); an invalid bitmap when missing.
wxBitmap LoadPngResource(const wxString& name);
// The same, scaled to size by size on the decoded image: one bitmap is made,
// at the size it is shown.
wxBitmap LoadPngResource(const wxString& name, int size);

// The icon resource at 48 by 48 when large, else at its own size.
wxIcon GetTrayIconFromResource(const wxString& name, bool large);

// An icon from the bitmap, scaled to 48 by 48 with an alpha channel when
// large; an empty icon for an invalid bitmap.
wxIcon GetTrayIconFromBitmap(const wxBitmap& bitmap, bool large);
