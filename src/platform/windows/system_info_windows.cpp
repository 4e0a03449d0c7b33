// The system information port: process token, system directory, executable, known folders.
#include <vector>

#include "platform/system_info.h"
#include "platform/windows/ports_windows.h"
#include "platform/windows/win32.h"
// windows.h first.
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

namespace platform {

namespace {

class WindowsSystemInfo final : public SystemInfo {
 public:
  base::Result<std::string> currentUserSid() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
      return base::fail(win32::lastError("OpenProcessToken"));
    win32::Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return base::fail(win32::lastError("GetTokenInformation"));
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
      return base::fail(win32::lastError("GetTokenInformation"));
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text))
      return base::fail(win32::lastError("ConvertSidToStringSidW"));
    std::string sid = win32::narrow(text);
    LocalFree(text);
    return sid;
  }

  base::Result<std::string> systemDirectory() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
      if (n == 0) return base::fail(win32::lastError("GetSystemDirectoryW"));
      // A result of at least the buffer's size is the size it needs.
      if (n < buffer.size()) {
        buffer.resize(n);
        return win32::narrow(buffer);
      }
      buffer.resize(n);
    }
  }

  base::Result<std::string> executablePath() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return base::fail(win32::lastError("GetModuleFileNameW"));
      // A truncated path fills the whole buffer.
      if (n < buffer.size()) {
        buffer.resize(n);
        return win32::narrow(buffer);
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  base::Result<std::string> localAppData() override {
    wchar_t* path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path);
    if (FAILED(hr)) {
      if (path) CoTaskMemFree(path);
      return base::fail(win32::systemError("SHGetKnownFolderPath", static_cast<DWORD>(hr)));
    }
    std::string out = win32::narrow(path);
    CoTaskMemFree(path);
    return out;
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
