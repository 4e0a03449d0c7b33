// The Windows headers of the win32 backend: the program's prelude, then the common controls (v6
// APIs), the shell and the visual styles.
#pragma once

#include "base/win/prelude.h"
// The prelude first.
#include <commctrl.h>
#include <shellapi.h>
#include <uxtheme.h>
