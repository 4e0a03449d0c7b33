// Small stand-ins: InternetSetOptionW calls recorded, a program runner that answers from a
// script, and fixed system information.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"

namespace testsupport {

class RecordingInternetOptions final : public platform::InternetOptions {
 public:
  void setOption(std::uint32_t option) override { options.push_back(option); }
  std::vector<std::uint32_t> options;
};

struct ProgramRun {
  std::string program;
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout{};
};

class FakeProgramRunner final : public platform::ProgramRunner {
 public:
  base::Error runHidden(const std::string& program, std::span<const std::string> args,
                        std::chrono::nanoseconds timeout) override {
    // The arguments are copied because the span only borrows them. The run is recorded before
    // `answer` is called, so a script can use runs.size() to tell which run it is answering, and a
    // failed run is recorded too.
    runs.push_back({program, {args.begin(), args.end()}, timeout});
    return answer ? answer(runs.back()) : base::Error();
  }
  std::vector<ProgramRun> runs;
  // The result of each run; success when unset.
  std::function<base::Error(const ProgramRun&)> answer;
};

class FakeSystemInfo final : public platform::SystemInfo {
 public:
  base::Result<std::string> currentUserSid() override { return orFail(sid); }
  base::Result<std::string> systemDirectory() override { return orFail(systemDir); }
  base::Result<std::string> executablePath() override { return orFail(executable); }
  base::Result<std::string> localAppData() override { return orFail(appData); }

  // Same as the default user of FakeDataProtection, so the two fakes agree on who is logged on.
  std::string sid = "S-1-5-21-1111-2222-3333-1000";
  std::string systemDir = "C:\\Windows\\system32";
  std::string executable = "C:\\Program Files\\FerroWind VPN\\FerroWindVPN.exe";
  std::string appData = "C:\\Users\\user\\AppData\\Local";
  // When set, every call fails with it.
  base::Error error;

 private:
  // Every getter passes through here, so `error` overrides all four values until it is cleared.
  base::Result<std::string> orFail(const std::string& value) {
    if (error) return base::fail(error);
    return value;
  }
};

}  // namespace testsupport
