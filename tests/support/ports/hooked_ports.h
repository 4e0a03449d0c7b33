// Decorators of the ports that call a hook before every operation: tests record the calls,
// make chosen ones fail, or end the process at a chosen one (crash tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/registry.h"

namespace testsupport {

struct PortCall {
  std::string_view op;      // "open", "write", "move", "readString", "setOption", ...
  std::string_view path;    // the file's path or the registry value's name
  std::uint32_t flags = 0;  // move flags, open mode, registry type or option
  std::string_view sddl;    // createDirectory
};

// Returns an error to make the call fail with it instead of reaching the real port.
using PortHook = std::function<base::Error(const PortCall&)>;

class HookedFiles final : public platform::Files {
 public:
  HookedFiles(platform::Files& inner, PortHook hook) : inner_(inner), hook_(std::move(hook)) {}

  base::Result<std::unique_ptr<platform::File>> open(const std::string& path,
                                                     platform::OpenMode mode) override;
  base::Error move(const std::string& from, const std::string& to, std::uint32_t flags) override;
  base::Error remove(const std::string& path) override;
  base::Error removeAll(const std::string& path) override;
  base::Result<std::vector<platform::DirEntry>> list(const std::string& dir) override;
  base::Error createDirectory(const std::string& path, const std::string& sddl) override;
  base::Error createDirectories(const std::string& path) override;
  base::Result<platform::FileInfo> stat(const std::string& path) override;

 private:
  platform::Files& inner_;
  PortHook hook_;
};

class HookedInternetSettings final : public platform::InternetSettings {
 public:
  HookedInternetSettings(platform::InternetSettings& inner, PortHook hook)
      : inner_(inner), hook_(std::move(hook)) {}
  base::Result<std::unique_ptr<platform::RegistryKey>> open(platform::KeyAccess access) override;

 private:
  platform::InternetSettings& inner_;
  PortHook hook_;
};

class HookedInternetOptions final : public platform::InternetOptions {
 public:
  HookedInternetOptions(platform::InternetOptions& inner, PortHook hook)
      : inner_(inner), hook_(std::move(hook)) {}
  void setOption(std::uint32_t option) override;

 private:
  platform::InternetOptions& inner_;
  PortHook hook_;
};

// Ends the process at once, as a kill would: no destructors, no buffered output.
[[noreturn]] void abruptExit(int code);

}  // namespace testsupport
