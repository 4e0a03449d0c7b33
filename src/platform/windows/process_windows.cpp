// The program runner port over CreateProcessW.
#include <algorithm>
#include <cstdio>

#include "base/win/error.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/ports_windows.h"

namespace platform {

namespace {

class WindowsProgramRunner final : public ProgramRunner {
 public:
  base::Error runHidden(const std::string& program, std::span<const std::string> args,
                        std::chrono::nanoseconds timeout) override {
    const ULONGLONG start = GetTickCount64();
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    const ULONGLONG deadline = start + static_cast<ULONGLONG>(std::max<long long>(limit, 0));

    const std::wstring application = base::win::widen(program);
    std::wstring line;
    appendArgument(line, application);
    for (const std::string& arg : args) appendArgument(line, base::win::widen(arg));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    // No handles are inherited; with CREATE_NO_WINDOW a console program writes to a console
    // of its own that nobody sees, so its output is discarded.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                        &info))
      return base::win::lastError("start " + program);
    base::win::Handle process(info.hProcess);
    base::win::Handle thread(info.hThread);

    const ULONGLONG now = GetTickCount64();
    const ULONGLONG left = now >= deadline ? 0 : deadline - now;
    const DWORD wait = WaitForSingleObject(
        process.get(), static_cast<DWORD>(std::min<ULONGLONG>(left, INFINITE - 1)));
    if (wait != WAIT_OBJECT_0) {
      const DWORD code = GetLastError();
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      if (wait == WAIT_TIMEOUT)
        return base::Error::wrap(errors::programKilled, program + ": killed at its time limit");
      return base::win::systemError("wait for " + program, code);
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode))
      return base::win::lastError("exit code of " + program);
    if (exitCode != 0) {
      char text[32];
      std::snprintf(text, sizeof text, ": exit status %lu", static_cast<unsigned long>(exitCode));
      return base::Error::wrap(errors::programFailed, program + text);
    }
    return {};
  }
};

}  // namespace

ProgramRunner& windowsProgramRunner() {
  static WindowsProgramRunner runner;
  return runner;
}

}  // namespace platform
