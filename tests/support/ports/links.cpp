#include "support/ports/links.h"

#ifdef _WIN32
#include "base/win/library.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#else
#include <filesystem>
#include <system_error>
#endif

namespace testsupport {

#ifdef _WIN32
std::string unixPath(const std::string& path) {
  using Convert = char*(__cdecl*)(const wchar_t*);
  static const auto convert =
      base::win::systemEntry<Convert>(L"kernel32.dll", "wine_get_unix_file_name");
  if (!convert) return {};
  char* text = convert(base::win::widen(path).c_str());
  if (!text) return {};
  std::string out = text;
  HeapFree(GetProcessHeap(), 0, text);
  return out;
}

namespace {

bool exists(const std::string& path) {
  return GetFileAttributesW(base::win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool underWine() {
  return base::win::systemProcedure(L"ntdll.dll", "wine_get_version") != nullptr;
}

bool makeDirectoryLink(const std::string& target, const std::string& link) {
  CreateSymbolicLinkW(base::win::widen(link).c_str(), base::win::widen(target).c_str(),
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
      L"ln -s \"" + base::win::widen(from) + L"\" \"" + base::win::widen(to) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return false;
  const base::win::Handle thread(info.hThread), process(info.hProcess);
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
