#include "base/win/library.h"

#include "base/win/error.h"

namespace base::win {

base::Error useSystemDllDirectoryOnly() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
    return lastError("SetDefaultDllDirectories");
  return {};
}

HMODULE systemLibrary(const wchar_t* dll) noexcept {
  if (HMODULE loaded = GetModuleHandleW(dll)) return loaded;
  return LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

FARPROC systemProcedure(const wchar_t* dll, const char* name) noexcept {
  HMODULE module = systemLibrary(dll);
  return module == nullptr ? nullptr : GetProcAddress(module, name);
}

}  // namespace base::win
