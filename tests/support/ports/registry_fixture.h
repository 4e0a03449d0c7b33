// The Internet Settings key for a test, as a port plus direct access to its values: either a
// FakeRegistry, or (Windows) a real scratch key below HKEY_CURRENT_USER that is deleted again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "support/ports/fake_registry.h"

namespace testsupport {

class RegistryFixture {
 public:
  virtual ~RegistryFixture() = default;
  virtual platform::InternetSettings& settings() = 0;
  virtual void setRaw(std::string_view name, std::uint32_t type, std::string data) = 0;
  virtual void erase(std::string_view name) = 0;
  // Strings come back as UTF-8 without their terminator.
  virtual std::optional<FakeValue> get(std::string_view name) = 0;

  void setString(std::string_view name, std::string_view value,
                 std::uint32_t type = platform::regSz);
  void setDword(std::string_view name, std::uint32_t value);
  void setQword(std::string_view name, std::uint64_t value);
};

class FakeRegistryFixture final : public RegistryFixture {
 public:
  FakeRegistryFixture() = default;
  explicit FakeRegistryFixture(std::string backingFile) : registry(std::move(backingFile)) {}
  platform::InternetSettings& settings() override { return registry; }
  void setRaw(std::string_view name, std::uint32_t type, std::string data) override {
    registry.setRaw(name, type, std::move(data));
  }
  void erase(std::string_view name) override { registry.erase(name); }
  std::optional<FakeValue> get(std::string_view name) override { return registry.get(name); }

  FakeRegistry registry;
};

#ifdef _WIN32
// HKEY_CURRENT_USER\Software\FerroWind VPN tests\<subkey>, made empty at construction and
// deleted at destruction unless `keep` is set (a crash test's parent keeps it for the child).
class ScratchRegistryFixture final : public RegistryFixture {
 public:
  explicit ScratchRegistryFixture(std::string subkey, bool keep = false);
  ~ScratchRegistryFixture() override;
  platform::InternetSettings& settings() override { return *settings_; }
  void setRaw(std::string_view name, std::uint32_t type, std::string data) override;
  void erase(std::string_view name) override;
  std::optional<FakeValue> get(std::string_view name) override;
  const std::string& path() const { return path_; }

  // A fresh random subkey name.
  static std::string randomName();

 private:
  std::string path_;
  bool keep_;
  std::unique_ptr<platform::InternetSettings> settings_;
};
#endif

}  // namespace testsupport
