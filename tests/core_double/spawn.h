// Starting a program as the client starts the core: arguments, standard input fed from a
// buffer, standard output and error to files. posix_spawn natively, CreateProcessW on Windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

#ifdef _WIN32
#include "base/win/scoped.h"
#endif

namespace coretest {

class ChildProcess {
 public:
  // Arguments are UTF-8.
  static base::Result<ChildProcess> start(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input,
                                          const std::filesystem::path& outFile,
                                          const std::filesystem::path& errFile);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that still runs and waits for it.
  ~ChildProcess();

  // The exit code once the child has ended, waiting at most `bound`; nullopt while it runs.
  std::optional<int> wait(std::chrono::milliseconds bound);
  void kill();

 private:
  ChildProcess() = default;
  void release() noexcept;
#ifdef _WIN32
  base::win::Handle process_;
#else
  int pid_ = -1;
#endif
  std::optional<int> exit_;
};

// The folder of the running test executable.
std::filesystem::path executableDir();

// A path as UTF-8 text.
std::string utf8(const std::filesystem::path& path);

}  // namespace coretest
