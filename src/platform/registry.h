// The registry port: the current user's Internet Settings key with typed value reads, writes
// and deletes, and the wininet notification that the settings changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Registry value types.
inline constexpr std::uint32_t regNone = 0;
inline constexpr std::uint32_t regSz = 1;
inline constexpr std::uint32_t regExpandSz = 2;
inline constexpr std::uint32_t regBinary = 3;
inline constexpr std::uint32_t regDword = 4;
inline constexpr std::uint32_t regMultiSz = 7;
inline constexpr std::uint32_t regQword = 11;

// HKEY_CURRENT_USER\<this> is the key InternetSettings opens.
inline constexpr std::string_view internetSettingsSubkey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct RegistryString {
  std::string value;  // UTF-8, up to the first NUL
  std::uint32_t type = regNone;
  // False when `value` is not all the stored text: something other than NULs followed the first
  // NUL, or an unpaired UTF-16 surrogate was read as U+FFFD. Writing `value` back would then
  // store something else.
  bool exact = true;
};

struct RegistryInteger {
  std::uint64_t value = 0;
  std::uint32_t type = regNone;
};

// An open key; destroying it closes it.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // A REG_SZ or REG_EXPAND_SZ value with its type. A missing value wraps errors::notExist; one
  // of another type fails with errors::unexpectedType.
  virtual base::Result<RegistryString> readString(std::string_view name) = 0;
  // A REG_DWORD or REG_QWORD value with its type; as readString for missing or other types.
  virtual base::Result<RegistryInteger> readInteger(std::string_view name) = 0;
  // type is regSz or regExpandSz.
  virtual base::Error writeString(std::string_view name, std::string_view value,
                                  std::uint32_t type) = 0;
  virtual base::Error writeDword(std::string_view name, std::uint32_t value) = 0;
  // A missing value wraps errors::notExist.
  virtual base::Error deleteValue(std::string_view name) = 0;
};

enum class KeyAccess {
  query,     // KEY_QUERY_VALUE
  querySet,  // KEY_QUERY_VALUE | KEY_SET_VALUE
};

class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // Opens the existing key (it is never created).
  virtual base::Result<std::unique_ptr<RegistryKey>> open(KeyAccess access) = 0;
};

// InternetSetOptionW options without a handle or buffer.
inline constexpr std::uint32_t internetOptionRefresh = 37;
inline constexpr std::uint32_t internetOptionSettingsChanged = 39;

class InternetOptions {
 public:
  virtual ~InternetOptions() = default;
  // InternetSetOptionW(null, option, null, 0) of wininet.dll, loaded on first use. The result is
  // ignored; without the library nothing is called.
  virtual void setOption(std::uint32_t option) = 0;
};

}  // namespace platform
