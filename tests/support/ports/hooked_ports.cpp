/*
 * Wraps each port so that the hook sees an operation first and the inner port runs only if the
 * hook returns no error. Opening a file or key through a wrapper returns a wrapped object, so
 * later reads, writes and closes reach the same hook. Those objects refer to the hook stored in
 * the wrapper that opened them, so the wrapper must outlive them. The hook must be set, since
 * calling an empty std::function throws.
 */
#include "support/ports/hooked_ports.h"

#ifdef _WIN32
#include "base/win/prelude.h"
#else
#include <unistd.h>
#endif

namespace testsupport {

namespace {

// Keeps its own copy of the path for the hook, as the caller's string may be gone by the time of a
// later read or close.
class HookedFile final : public platform::File {
 public:
  HookedFile(std::unique_ptr<platform::File> inner, std::string path, const PortHook& hook)
      : inner_(std::move(inner)), path_(std::move(path)), hook_(hook) {}

  base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // A PortCall only views its strings, so a hook that records calls must copy them before it
    // returns.
    if (base::Error err = hook_({"read", path_})) return base::fail(err);
    return inner_->read(out);
  }
  base::Error write(base::ByteView bytes) override {
    if (base::Error err = hook_({"write", path_})) return err;
    return inner_->write(bytes);
  }
  base::Error sync() override {
    if (base::Error err = hook_({"sync", path_})) return err;
    return inner_->sync();
  }
  base::Error close() override {
    if (base::Error err = hook_({"close", path_})) {
      // The handle is gone all the same, as after a failed CloseHandle.
      inner_->close();
      // The hook's error wins over whatever the inner close returned.
      return err;
    }
    return inner_->close();
  }

 private:
  std::unique_ptr<platform::File> inner_;
  std::string path_;
  const PortHook& hook_;
};

class HookedKey final : public platform::RegistryKey {
 public:
  HookedKey(std::unique_ptr<platform::RegistryKey> inner, const PortHook& hook)
      : inner_(std::move(inner)), hook_(hook) {}
  // A destructor cannot report failure, so the hook's error is dropped and the key closes anyway.
  // The hook runs before inner_ is destroyed, so a process ended at "closeKey" still has the key
  // open.
  ~HookedKey() override { hook_({"closeKey"}); }

  base::Result<platform::RegistryString> readString(std::string_view name) override {
    if (base::Error err = hook_({"readString", name})) return base::fail(err);
    return inner_->readString(name);
  }
  base::Result<platform::RegistryInteger> readInteger(std::string_view name) override {
    if (base::Error err = hook_({"readInteger", name})) return base::fail(err);
    return inner_->readInteger(name);
  }
  base::Error writeString(std::string_view name, std::string_view value,
                          std::uint32_t type) override {
    // The hook gets the value's name and type, but not the text being written.
    if (base::Error err = hook_({"writeString", name, type})) return err;
    return inner_->writeString(name, value, type);
  }
  base::Error writeDword(std::string_view name, std::uint32_t value) override {
    // Here the flags field carries the number being written, not a registry type.
    if (base::Error err = hook_({"writeDword", name, value})) return err;
    return inner_->writeDword(name, value);
  }
  base::Error deleteValue(std::string_view name) override {
    if (base::Error err = hook_({"deleteValue", name})) return err;
    return inner_->deleteValue(name);
  }

 private:
  std::unique_ptr<platform::RegistryKey> inner_;
  const PortHook& hook_;
};

}  // namespace

base::Result<std::unique_ptr<platform::File>> HookedFiles::open(const std::string& path,
                                                                platform::OpenMode mode) {
  if (base::Error err = hook_({"open", path, static_cast<std::uint32_t>(mode)}))
    return base::fail(err);
  auto file = inner_.open(path, mode);
  // A failed open is returned as it is; there is no file to wrap, and no "close" will follow.
  if (!file) return file;
  return std::unique_ptr<platform::File>(new HookedFile(std::move(*file), path, hook_));
}

base::Error HookedFiles::move(const std::string& from, const std::string& to, std::uint32_t flags) {
  // The hook sees only the destination, so a test picks out a move by its target path.
  if (base::Error err = hook_({"move", to, flags})) return err;
  return inner_.move(from, to, flags);
}

base::Error HookedFiles::remove(const std::string& path) {
  if (base::Error err = hook_({"remove", path})) return err;
  return inner_.remove(path);
}

base::Error HookedFiles::removeAll(const std::string& path) {
  if (base::Error err = hook_({"removeAll", path})) return err;
  return inner_.removeAll(path);
}

base::Result<std::vector<platform::DirEntry>> HookedFiles::list(const std::string& dir) {
  if (base::Error err = hook_({"list", dir})) return base::fail(err);
  return inner_.list(dir);
}

base::Error HookedFiles::createDirectory(const std::string& path, const std::string& sddl) {
  // The 0 only fills the flags field so that sddl lands in the fourth one.
  if (base::Error err = hook_({"createDirectory", path, 0, sddl})) return err;
  return inner_.createDirectory(path, sddl);
}

base::Error HookedFiles::createDirectories(const std::string& path) {
  if (base::Error err = hook_({"createDirectories", path})) return err;
  return inner_.createDirectories(path);
}

base::Result<platform::FileInfo> HookedFiles::stat(const std::string& path) {
  if (base::Error err = hook_({"stat", path})) return base::fail(err);
  return inner_.stat(path);
}

base::Result<std::unique_ptr<platform::RegistryKey>> HookedInternetSettings::open(
    platform::KeyAccess access) {
  // There is no name to report, so path stays empty and flags tells a read from a write access.
  if (base::Error err = hook_({"openKey", {}, static_cast<std::uint32_t>(access)}))
    return base::fail(err);
  auto key = inner_.open(access);
  if (!key) return key;
  return std::unique_ptr<platform::RegistryKey>(new HookedKey(std::move(*key), hook_));
}

void HookedInternetOptions::setOption(std::uint32_t option) {
  // setOption() returns nothing, so an error from the hook just keeps the option from the inner
  // port and the caller does not notice.
  if (hook_({"setOption", {}, option})) return;
  inner_.setOption(option);
}

void abruptExit(int code) {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  // On Windows this is a fallback that also keeps the [[noreturn]] promise, as the compiler does
  // not know that TerminateProcess ends the caller.
  _exit(code);
}

}  // namespace testsupport
