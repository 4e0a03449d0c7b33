// The Windows headers as the whole program includes them: Unicode, no min/max macros, the lean
// set. Every Windows-only file includes this instead of <windows.h>, and before any other
// Windows header.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
