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

inline constexpr int kLargeIconSize = 48;
// The default size of the program's icons: the largest a tray or a window
// title shows them (a 32-pixel panel at twice the scale). The resources are
// drawn at 128 pixels, which would keep 64 KiB per decoded icon.
inline constexpr int kDefaultIconSize = 64;

// The icon resource at 48 by 48 when large, else at the default size.
wxIcon GetTrayIconFromResource(const wxString& name, bool large);

// An icon from the bitmap, scaled to 48 by 48 with an alpha channel when
// large; an empty icon for an invalid bitmap.
wxIcon GetTrayIconFromBitmap(const wxBitmap& bitmap, bool large);
