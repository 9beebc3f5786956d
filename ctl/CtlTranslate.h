#pragma once

// The command's texts go through gettext's catalog on Linux; the Windows
// build has no gettext and shows them as written.
#ifdef _WIN32
#define _(text) (text)
#else
#include <libintl.h>
#define _(text) dgettext("sorvanevpn", text)
#endif
