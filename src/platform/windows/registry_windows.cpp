// The registry port over the Win32 registry calls, and InternetSetOptionW of wininet.dll.
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/windows/ports_windows.h"
#include "platform/windows/win32.h"

namespace platform {

namespace {

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

class WindowsKey final : public RegistryKey {
 public:
  explicit WindowsKey(HKEY key) : key_(key) {}
  ~WindowsKey() override { RegCloseKey(key_); }

  base::Result<RegistryString> readString(std::string_view name) override {
    auto raw = query(name);
    if (!raw) return base::fail(raw.error());
    if (raw->type != REG_SZ && raw->type != REG_EXPAND_SZ)
      return base::fail(errors::unexpectedType);
    std::wstring text(raw->data.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), raw->data.data(), text.size() * sizeof(wchar_t));
    // The stored data need not end in a NUL, and may hold more after one.
    if (const std::size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    return RegistryString{win32::narrow(text), raw->type};
  }

  base::Result<RegistryInteger> readInteger(std::string_view name) override {
    auto raw = query(name);
    if (!raw) return base::fail(raw.error());
    if (raw->type == REG_DWORD && raw->data.size() >= 4) {
      std::uint32_t v;
      std::memcpy(&v, raw->data.data(), 4);
      return RegistryInteger{v, REG_DWORD};
    }
    if (raw->type == REG_QWORD && raw->data.size() >= 8) {
      std::uint64_t v;
      std::memcpy(&v, raw->data.data(), 8);
      return RegistryInteger{v, REG_QWORD};
    }
    if (raw->type == REG_DWORD || raw->type == REG_QWORD)
      return base::fail(
          win32::systemError("RegQueryValueExW " + std::string(name), ERROR_INVALID_DATA));
    return base::fail(errors::unexpectedType);
  }

  base::Error writeString(std::string_view name, std::string_view value,
                          std::uint32_t type) override {
    const std::wstring text = win32::widen(value);
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    return set(name, type, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
  }

  base::Error writeDword(std::string_view name, std::uint32_t value) override {
    return set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }

  base::Error deleteValue(std::string_view name) override {
    const LSTATUS rc = RegDeleteValueW(key_, win32::widen(name).c_str());
    if (rc != ERROR_SUCCESS)
      return win32::systemError("RegDeleteValueW " + std::string(name), static_cast<DWORD>(rc));
    return {};
  }

 private:
  base::Result<RawValue> query(std::string_view name) {
    const std::wstring w = win32::widen(name);
    RawValue raw;
    raw.data.resize(256);
    for (;;) {
      DWORD size = static_cast<DWORD>(raw.data.size());
      const LSTATUS rc =
          RegQueryValueExW(key_, w.c_str(), nullptr, &raw.type, raw.data.data(), &size);
      if (rc == ERROR_SUCCESS) {
        raw.data.resize(size);
        return raw;
      }
      // The value may grow between two calls; ask again with the size it reported.
      if (rc == ERROR_MORE_DATA && size > raw.data.size()) {
        raw.data.resize(size);
        continue;
      }
      return base::fail(
          win32::systemError("RegQueryValueExW " + std::string(name), static_cast<DWORD>(rc)));
    }
  }

  base::Error set(std::string_view name, DWORD type, const BYTE* data, DWORD size) {
    const LSTATUS rc = RegSetValueExW(key_, win32::widen(name).c_str(), 0, type, data, size);
    if (rc != ERROR_SUCCESS)
      return win32::systemError("RegSetValueExW " + std::string(name), static_cast<DWORD>(rc));
    return {};
  }

  HKEY key_;
};

class WindowsInternetSettings final : public InternetSettings {
 public:
  explicit WindowsInternetSettings(std::string_view subkey) : subkey_(win32::widen(subkey)) {}

  base::Result<std::unique_ptr<RegistryKey>> open(KeyAccess access) override {
    const REGSAM sam =
        access == KeyAccess::query ? KEY_QUERY_VALUE : KEY_QUERY_VALUE | KEY_SET_VALUE;
    HKEY key = nullptr;
    const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, sam, &key);
    if (rc != ERROR_SUCCESS)
      return base::fail(win32::systemError("RegOpenKeyExW", static_cast<DWORD>(rc)));
    return std::unique_ptr<RegistryKey>(new WindowsKey(key));
  }

 private:
  std::wstring subkey_;
};

using SetOptionFunction = BOOL(WINAPI*)(void* handle, DWORD option, void* buffer, DWORD length);

SetOptionFunction loadSetOption() {
  // Only from the system directory: the application's own folder must not supply the DLL of
  // an elevated process.
  HMODULE module = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  FARPROC proc = GetProcAddress(module, "InternetSetOptionW");
  // Through a generic function pointer type, which GCC's -Wcast-function-type allows.
  return reinterpret_cast<SetOptionFunction>(reinterpret_cast<void (*)()>(proc));
}

class WininetOptions final : public InternetOptions {
 public:
  void setOption(std::uint32_t option) override {
    static const SetOptionFunction setOptionW = loadSetOption();
    if (setOptionW) setOptionW(nullptr, option, nullptr, 0);
  }
};

}  // namespace

InternetSettings& windowsInternetSettings() {
  static WindowsInternetSettings settings(internetSettingsSubkey);
  return settings;
}

std::unique_ptr<InternetSettings> currentUserKey(std::string_view subkey) {
  return std::make_unique<WindowsInternetSettings>(subkey);
}

InternetOptions& windowsInternetOptions() {
  static WininetOptions options;
  return options;
}

}  // namespace platform
