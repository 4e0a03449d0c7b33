// The Windows headers as this library uses them: Unicode, no min/max macros, comctl32 v6 APIs.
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
// windows.h first.
#include <commctrl.h>
#include <shellapi.h>
#include <uxtheme.h>
