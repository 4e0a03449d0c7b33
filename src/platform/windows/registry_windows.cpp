// The registry port over the Win32 registry calls, and InternetSetOptionW of wininet.dll.
#include <cstring>
#include <vector>

#include "base/win/error.h"
#include "base/win/library.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/windows/ports_windows.h"

namespace platform {

namespace {

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

class WindowsKey final : public RegistryKey {
 public:
  explicit WindowsKey(base::win::RegKey key) : key_(std::move(key)) {}

  base::Result<RegistryString> readString(std::string_view name) override {
    auto raw = query(name);
    if (!raw) return base::fail(raw.error());
    if (raw->type != REG_SZ && raw->type != REG_EXPAND_SZ)
      return base::fail(errors::unexpectedType);
    std::wstring text(raw->data.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), raw->data.data(), text.size() * sizeof(wchar_t));
    // The stored data need not end in a NUL, and may hold more after one.
    if (const std::size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    return RegistryString{base::win::narrow(text), raw->type};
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
          base::win::systemError("RegQueryValueExW " + std::string(name), ERROR_INVALID_DATA));
    return base::fail(errors::unexpectedType);
  }

  base::Error writeString(std::string_view name, std::string_view value,
                          std::uint32_t type) override {
    const std::wstring text = base::win::widen(value);
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    return set(name, type, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
  }

  base::Error writeDword(std::string_view name, std::uint32_t value) override {
    return set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }

  base::Error deleteValue(std::string_view name) override {
    const LSTATUS rc = RegDeleteValueW(key_.get(), base::win::widen(name).c_str());
    if (rc != ERROR_SUCCESS)
      return base::win::systemError("RegDeleteValueW " + std::string(name), static_cast<DWORD>(rc));
    return {};
  }

 private:
  base::Result<RawValue> query(std::string_view name) {
    const std::wstring w = base::win::widen(name);
    RawValue raw;
    raw.data.resize(256);
    for (;;) {
      DWORD size = static_cast<DWORD>(raw.data.size());
      const LSTATUS rc =
          RegQueryValueExW(key_.get(), w.c_str(), nullptr, &raw.type, raw.data.data(), &size);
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
          base::win::systemError("RegQueryValueExW " + std::string(name), static_cast<DWORD>(rc)));
    }
  }

  base::Error set(std::string_view name, DWORD type, const BYTE* data, DWORD size) {
    const LSTATUS rc =
        RegSetValueExW(key_.get(), base::win::widen(name).c_str(), 0, type, data, size);
    if (rc != ERROR_SUCCESS)
      return base::win::systemError("RegSetValueExW " + std::string(name), static_cast<DWORD>(rc));
    return {};
  }

  base::win::RegKey key_;
};

class WindowsInternetSettings final : public InternetSettings {
 public:
  explicit WindowsInternetSettings(std::string_view subkey) : subkey_(base::win::widen(subkey)) {}

  base::Result<std::unique_ptr<RegistryKey>> open(KeyAccess access) override {
    const REGSAM sam =
        access == KeyAccess::query ? KEY_QUERY_VALUE : KEY_QUERY_VALUE | KEY_SET_VALUE;
    base::win::RegKey key;
    const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, sam, key.put());
    if (rc != ERROR_SUCCESS)
      return base::fail(base::win::systemError("RegOpenKeyExW", static_cast<DWORD>(rc)));
    return std::unique_ptr<RegistryKey>(new WindowsKey(std::move(key)));
  }

 private:
  std::wstring subkey_;
};

using SetOptionFunction = BOOL(WINAPI*)(void* handle, DWORD option, void* buffer, DWORD length);

class WininetOptions final : public InternetOptions {
 public:
  void setOption(std::uint32_t option) override {
    // wininet.dll is loaded on first use, from the system directory only.
    static const auto setOptionW =
        base::win::systemEntry<SetOptionFunction>(L"wininet.dll", "InternetSetOptionW");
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
