/*
 * Typed setters turn a value into raw bytes and pass them to the virtual setRaw, so the fake and
 * the scratch fixture share them. The Windows part works on a real key below HKEY_CURRENT_USER.
 * Its constructor creates the key before it opens the settings port on the same path, and its
 * accessors reach the key by path_ on every call.
 */
#include "support/ports/registry_fixture.h"

#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include "base/crypto.h"
#include "base/text.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/windows/ports_windows.h"
#endif

namespace testsupport {

void RegistryFixture::setString(std::string_view name, std::string_view value, std::uint32_t type) {
  setRaw(name, type, std::string(value));
}

void RegistryFixture::setDword(std::string_view name, std::uint32_t value) {
  std::string data(4, '\0');
  // Stores the number in the machine's own byte order: 1 becomes 01 00 00 00 on a little-endian
  // machine.
  std::memcpy(data.data(), &value, 4);
  setRaw(name, platform::regDword, data);
}

void RegistryFixture::setQword(std::string_view name, std::uint64_t value) {
  std::string data(8, '\0');
  std::memcpy(data.data(), &value, 8);
  setRaw(name, platform::regQword, data);
}

#ifdef _WIN32

namespace {

constexpr std::string_view testRoot = "Software\\FerroWind VPN tests\\";

bool isString(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ;
}

}  // namespace

// Eight random bytes make 16 hex digits, so tests running side by side do not meet in one key.
std::string ScratchRegistryFixture::randomName() {
  std::uint8_t random[8];
  base::randomBytes(random);
  return base::hexEncode(random);
}

ScratchRegistryFixture::ScratchRegistryFixture(std::string subkey, bool keep)
    : path_(std::string(testRoot) + subkey), keep_(keep) {
  const std::wstring w = base::win::widen(path_);
  // Values left by an earlier run would leak into this one. With keep set, the contents stay, and
  // RegCreateKeyExW opens the key that is already there.
  if (!keep_) RegDeleteTreeW(HKEY_CURRENT_USER, w.c_str());
  base::win::RegKey k;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, w.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(),
                      nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("cannot create the scratch key " + path_);
  settings_ = platform::currentUserKey(path_);
}

ScratchRegistryFixture::~ScratchRegistryFixture() {
  if (!keep_) RegDeleteTreeW(HKEY_CURRENT_USER, base::win::widen(path_).c_str());
}

void ScratchRegistryFixture::setRaw(std::string_view name, std::uint32_t type, std::string data) {
  std::string bytes = data;
  // The registry holds text as UTF-16 and counts the terminator in the size: "ab" is stored as
  // three units, 6 bytes. A REG_MULTI_SZ also gets just one nul here, so its data must bring the
  // nuls that end the single strings.
  if (isString(type) || type == REG_MULTI_SZ) {
    std::wstring w = base::win::widen(data);
    w.push_back(L'\0');
    bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
  }
  const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, base::win::widen(path_).c_str(),
                                     base::win::widen(name).c_str(), type, bytes.data(),
                                     static_cast<DWORD>(bytes.size()));
  if (rc != ERROR_SUCCESS) throw std::runtime_error("RegSetKeyValueW failed");
}

void ScratchRegistryFixture::erase(std::string_view name) {
  RegDeleteKeyValueW(HKEY_CURRENT_USER, base::win::widen(path_).c_str(),
                     base::win::widen(name).c_str());
}

std::optional<FakeValue> ScratchRegistryFixture::get(std::string_view name) {
  base::win::RegKey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, base::win::widen(path_).c_str(), 0, KEY_QUERY_VALUE,
                    k.put()) != ERROR_SUCCESS)
    return std::nullopt;
  const std::wstring w = base::win::widen(name);
  DWORD type = 0, size = 0;
  // The first query only asks for the size, the second fetches the data. A value that grew in
  // between fails the second one and reads as absent.
  if (RegQueryValueExW(k.get(), w.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::string bytes(size, '\0');
  if (RegQueryValueExW(k.get(), w.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                       &size) != ERROR_SUCCESS)
    return std::nullopt;
  bytes.resize(size);
  if (isString(type)) {
    // Undoes setRaw for single strings: 6 bytes give three units, and the cut at the first nul
    // leaves "ab". Other types, REG_MULTI_SZ among them, come back as their stored bytes.
    std::wstring text(bytes.size() / 2, L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    if (const auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    return FakeValue{type, base::win::narrow(text)};
  }
  return FakeValue{type, bytes};
}

#endif

}  // namespace testsupport
