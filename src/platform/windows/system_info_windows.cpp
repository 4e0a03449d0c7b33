// The system information port: process token, system directory, executable, known folders.
#include <vector>

#include "base/win/error.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/system_info.h"
#include "platform/windows/ports_windows.h"
// windows.h first.
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

namespace platform {

namespace {

class WindowsSystemInfo final : public SystemInfo {
 public:
  base::Result<std::string> currentUserSid() override {
    base::win::Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
      return base::fail(base::win::lastError("OpenProcessToken"));
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return base::fail(base::win::lastError("GetTokenInformation"));
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
      return base::fail(base::win::lastError("GetTokenInformation"));
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    base::win::LocalMemory<wchar_t*> text;
    if (!ConvertSidToStringSidW(user->User.Sid, text.put()))
      return base::fail(base::win::lastError("ConvertSidToStringSidW"));
    return base::win::narrow(text.get());
  }

  base::Result<std::string> systemDirectory() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
      if (n == 0) return base::fail(base::win::lastError("GetSystemDirectoryW"));
      // A result of at least the buffer's size is the size it needs.
      if (n < buffer.size()) {
        buffer.resize(n);
        return base::win::narrow(buffer);
      }
      buffer.resize(n);
    }
  }

  base::Result<std::string> executablePath() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return base::fail(base::win::lastError("GetModuleFileNameW"));
      // A truncated path fills the whole buffer.
      if (n < buffer.size()) {
        buffer.resize(n);
        return base::win::narrow(buffer);
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  base::Result<std::string> localAppData() override {
    // The path is the caller's to free with CoTaskMemFree, even after a failure.
    base::win::Scoped<base::win::ClosedBy<wchar_t*, CoTaskMemFree>> path;
    const HRESULT hr =
        SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, path.put());
    if (FAILED(hr))
      return base::fail(base::win::systemError("SHGetKnownFolderPath", static_cast<DWORD>(hr)));
    return base::win::narrow(path.get());
  }
};

}  // namespace

SystemInfo& windowsSystemInfo() {
  static WindowsSystemInfo info;
  return info;
}

Ports systemPorts() {
  Ports ports;
  ports.files = &windowsFiles();
  ports.protection = &windowsDataProtection();
  ports.internetSettings = &windowsInternetSettings();
  ports.internetOptions = &windowsInternetOptions();
  ports.programs = &windowsProgramRunner();
  ports.system = &windowsSystemInfo();
  return ports;
}

}  // namespace platform
