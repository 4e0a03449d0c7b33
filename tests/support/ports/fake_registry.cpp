/*
 * Keeps registry values in a map keyed by lower-case name and serves them through FakeKey objects
 * that open() hands out. A key holds no values itself: reads go through get() and writes through
 * put(), so all keys and the direct setters see the same state at once. Writes through a key raise
 * `changes`, while the direct setters leave it alone. Both end in save(), which rewrites the
 * backing file if there is one.
 */
#include "support/ports/fake_registry.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "platform/errors.h"

namespace testsupport {

namespace {

// Registry value names ignore case, so each access to values_ by name goes through this.
std::string lower(std::string_view name) {
  return base::toLowerAscii(name);
}

const base::Error accessDenied = base::Error::make("Access is denied.");

}  // namespace

// Refers to the registry that opened it, so the registry must outlive the key.
class FakeKey final : public platform::RegistryKey {
 public:
  FakeKey(FakeRegistry& registry, bool writable) : registry_(registry), writable_(writable) {}

  base::Result<platform::RegistryString> readString(std::string_view name) override {
    auto v = registry_.get(name);
    if (!v) return base::fail(notFound(name));
    if (v->type != platform::regSz && v->type != platform::regExpandSz)
      return base::fail(platform::errors::unexpectedType);
    std::string text = v->data;
    bool exact = true;
    // Splits off trailing NULs and notes whether anything was lost. "ab\0\0" gives "ab" with exact
    // true, "ab\0c" gives "ab" with exact false, and text without a NUL is returned whole as
    // exact.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
      exact = text.find_first_not_of('\0', nul) == std::string::npos;
      text.resize(nul);
    }
    return platform::RegistryString{text, v->type, exact};
  }

  base::Result<platform::RegistryInteger> readInteger(std::string_view name) override {
    auto v = registry_.get(name);
    if (!v) return base::fail(notFound(name));
    // The type alone is not enough: a value set through setRaw() may have the wrong length, and a
    // 3-byte regDword ends in unexpectedType instead of being read past its end.
    if (v->type == platform::regDword && v->data.size() == 4) {
      std::uint32_t n;
      std::memcpy(&n, v->data.data(), 4);
      return platform::RegistryInteger{n, v->type};
    }
    if (v->type == platform::regQword && v->data.size() == 8) {
      std::uint64_t n;
      std::memcpy(&n, v->data.data(), 8);
      return platform::RegistryInteger{n, v->type};
    }
    return base::fail(platform::errors::unexpectedType);
  }

  base::Error writeString(std::string_view name, std::string_view value,
                          std::uint32_t type) override {
    // Checked before put(), so a refused write leaves the values, the change count and the file as
    // they were.
    if (base::Error err = check(name)) return err;
    registry_.put(name, {type, std::string(value)});
    return {};
  }

  base::Error writeDword(std::string_view name, std::uint32_t value) override {
    if (base::Error err = check(name)) return err;
    std::string data(4, '\0');
    std::memcpy(data.data(), &value, 4);
    registry_.put(name, {platform::regDword, data});
    return {};
  }

  base::Error deleteValue(std::string_view name) override {
    if (base::Error err = check(name)) return err;
    // Deleting a missing value is an error and does not count as a change.
    if (!registry_.get(name)) return notFound(name);
    registry_.erase(name);
    // erase() is also the tests' direct access and does not count, so the deletion is counted
    // here.
    ++registry_.changes;
    registry_.save();
    return {};
  }

 private:
  static base::Error notFound(std::string_view name) {
    return base::Error::wrap(platform::errors::notExist,
                             std::string(name) + ": The system cannot find the file specified.");
  }
  base::Error check(std::string_view name) const {
    if (!writable_) return accessDenied;
    // Compared in the spelling the caller used, unlike values_, which is keyed in lower case.
    if (registry_.failingValues.count(std::string(name))) return accessDenied;
    return {};
  }

  FakeRegistry& registry_;
  bool writable_;
};

FakeRegistry::FakeRegistry(std::string backingFile) : backingFile_(std::move(backingFile)) {
  std::ifstream in(backingFile_, std::ios::binary);
  // No backing file yet means an empty registry, not an error; the first change creates it.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto json = base::parseJson(text.str());
  if (!json || !json->is_object()) return;
  for (const auto& [name, v] : json->items()) {
    // Data is kept as hex because raw bytes need not be valid JSON text: a regDword of 1 is stored
    // as "01000000". Data that does not decode loads as empty, with its type kept.
    auto data = base::hexDecode(v.at("data").get<std::string>());
    values_[name] = {v.at("type").get<std::uint32_t>(), data ? *data : std::string()};
  }
}

base::Result<std::unique_ptr<platform::RegistryKey>> FakeRegistry::open(
    platform::KeyAccess access) {
  // Tested before counting, so `opens` holds only the successful ones.
  if (openError) return base::fail(openError);
  ++opens;
  // Only querySet yields a key that can write; any other access gets "Access is denied." from
  // check().
  return std::unique_ptr<platform::RegistryKey>(
      new FakeKey(*this, access == platform::KeyAccess::querySet));
}

// The path for writes through a key; setRaw() does the same without counting.
void FakeRegistry::put(std::string_view name, FakeValue value) {
  values_[lower(name)] = std::move(value);
  ++changes;
  save();
}

void FakeRegistry::setString(std::string_view name, std::string_view value, std::uint32_t type) {
  setRaw(name, type, std::string(value));
}

void FakeRegistry::setDword(std::string_view name, std::uint32_t value) {
  std::string data(4, '\0');
  std::memcpy(data.data(), &value, 4);
  setRaw(name, platform::regDword, data);
}

void FakeRegistry::setQword(std::string_view name, std::uint64_t value) {
  std::string data(8, '\0');
  std::memcpy(data.data(), &value, 8);
  setRaw(name, platform::regQword, data);
}

void FakeRegistry::setRaw(std::string_view name, std::uint32_t type, std::string data) {
  values_[lower(name)] = {type, std::move(data)};
  save();
}

void FakeRegistry::erase(std::string_view name) {
  values_.erase(lower(name));
  save();
}

// Returns a copy, so the result stays valid when the value is later changed or erased.
std::optional<FakeValue> FakeRegistry::get(std::string_view name) const {
  auto it = values_.find(lower(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeRegistry::save() const {
  if (backingFile_.empty()) return;
  base::Json json = base::Json::object();
  for (const auto& [name, v] : values_)
    json[name] = base::Json{{"type", v.type}, {"data", base::hexEncode(v.data)}};
  // Written whole and renamed into place, as the registry changes one value atomically.
  const std::string temp = backingFile_ + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename. Renaming earlier
    // could publish a partial file, and Windows may refuse to rename one that is still open.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json.dump();
  }
  std::filesystem::rename(temp, backingFile_);
}

}  // namespace testsupport
