// An in-memory stand-in for the Internet Settings key, optionally kept in a file so that a
// crash test's child process and the parent that checks after it see the same values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace testsupport {

struct FakeValue {
  std::uint32_t type = platform::regNone;
  // UTF-8 text for the string types, little-endian bytes for the integers, raw otherwise.
  std::string data;
};

class FakeRegistry final : public platform::InternetSettings {
 public:
  FakeRegistry() = default;
  // Loads the values from `backingFile` if it exists and writes them back after every change.
  explicit FakeRegistry(std::string backingFile);

  base::Result<std::unique_ptr<platform::RegistryKey>> open(platform::KeyAccess access) override;

  // Direct access for tests (not counted as writes).
  void setString(std::string_view name, std::string_view value,
                 std::uint32_t type = platform::regSz);
  void setDword(std::string_view name, std::uint32_t value);
  void setQword(std::string_view name, std::uint64_t value);
  void setRaw(std::string_view name, std::uint32_t type, std::string data);
  void erase(std::string_view name);
  std::optional<FakeValue> get(std::string_view name) const;
  // Every value, by lower-case name.
  const std::map<std::string, FakeValue>& values() const { return values_; }

  // Faults: open fails with this error; writes and deletes of these value names fail.
  base::Error openError;
  std::set<std::string, std::less<>> failingValues;

  int opens = 0;
  int changes = 0;

 private:
  friend class FakeKey;
  void put(std::string_view name, FakeValue value);
  void save() const;

  std::map<std::string, FakeValue> values_;
  std::string backingFile_;
};

}  // namespace testsupport
