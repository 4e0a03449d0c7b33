// DLLs and optional entry points, loaded from the system directory only: the program runs
// elevated, and a folder a user can write to (the application's, the current one, PATH) must
// never supply one of its DLLs.
#pragma once

#include "base/error.h"
#include "base/win/prelude.h"

namespace base::win {

// Makes the system directory the only place the process's later loads by name search
// (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)). Meant as the first call of the
// program's entry, before anything can load a DLL.
base::Error useSystemDllDirectoryOnly();

// The module `dll` (a bare name such as L"dwmapi.dll"): the one already loaded in the process
// under that name (comctl32 v6, which the manifest's activation context gives), else loaded
// from the system directory and kept for the life of the process. Null where it is missing.
HMODULE systemLibrary(const wchar_t* dll) noexcept;

// The address of `name` in systemLibrary(dll); null where the DLL or the entry is missing.
FARPROC systemProcedure(const wchar_t* dll, const char* name) noexcept;

// An optional entry point as its function pointer type F, null where this Windows (or Wine)
// lacks it:
//   using Fn = UINT(WINAPI*)(HWND);
//   static const auto getDpiForWindow = systemEntry<Fn>(L"user32.dll", "GetDpiForWindow");
template <class F>
F systemEntry(const wchar_t* dll, const char* name) noexcept {
  // Through a generic function pointer type, which GCC's -Wcast-function-type allows.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(systemProcedure(dll, name)));
}

}  // namespace base::win
