#include "support/ports/links.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/windows/win32.h"
#else
#include <filesystem>
#include <system_error>
#endif

namespace testsupport {

#ifdef _WIN32
namespace {

// The Unix path Wine maps a Windows path to; empty outside Wine.
std::string unixPath(const std::string& path) {
  using Convert = char*(__cdecl*)(const wchar_t*);
  FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  if (!proc) return {};
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(proc));
  char* text = convert(platform::win32::widen(path).c_str());
  if (!text) return {};
  std::string out = text;
  HeapFree(GetProcessHeap(), 0, text);
  return out;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(platform::win32::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool makeDirectoryLink(const std::string& target, const std::string& link) {
  CreateSymbolicLinkW(platform::win32::widen(link).c_str(), platform::win32::widen(target).c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (exists(link)) return true;
  // Wine's CreateSymbolicLinkW succeeds without making anything; Wine shows a Unix symbolic
  // link as a directory link, and it starts Unix programs, so ln makes one.
  // The link does not exist yet, so only its directory has a Unix path.
  const std::size_t slash = link.find_last_of("\\/");
  if (slash == std::string::npos) return false;
  const std::string from = unixPath(target), dir = unixPath(link.substr(0, slash));
  if (from.empty() || dir.empty()) return false;
  const std::string to = dir + "/" + link.substr(slash + 1);
  std::wstring line =
      L"ln -s \"" + platform::win32::widen(from) + L"\" \"" + platform::win32::widen(to) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // Wine's handle of a Unix process does not tell when it ends: wait for the link itself.
  for (int i = 0; i < 1000 && !exists(link); ++i) Sleep(10);
  return exists(link);
}
#else
bool underWine() {
  return false;
}

bool makeDirectoryLink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  return !ec;
}
#endif

}  // namespace testsupport
