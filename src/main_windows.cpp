// The process entry: joins the application to the win32 backend and the Windows ports. The
// order of start-up lives in app/startup.cpp; here are only the named mutex, the lookup of the
// running instance's window, the message boxes and the command line.
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/supervisor.h"
#include "app/ui_layout.h"
#include "base/wide.h"
#include "engine/engine.h"
#include "platform/ports.h"
#include "profile/unlock.h"
#include "ui/win32/backend.h"
#include "ui/win32/win.h"

namespace {

class mutexHandle final : public app::instanceHandle {
 public:
  explicit mutexHandle(HANDLE handle) : handle_(handle) {}
  ~mutexHandle() override { CloseHandle(handle_); }
  mutexHandle(const mutexHandle&) = delete;
  mutexHandle& operator=(const mutexHandle&) = delete;

 private:
  HANDLE handle_;
};

base::Result<std::unique_ptr<app::instanceHandle>> singleInstance() {
  const std::wstring name = base::widen(app::instanceMutexName);
  HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD code = GetLastError();
  if (handle == nullptr) {
    return base::fail(base::newError("CreateMutexW failed: " + std::to_string(code)));
  }
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return base::fail(app::errors::alreadyRunning);
  }
  return std::unique_ptr<app::instanceHandle>(std::make_unique<mutexHandle>(handle));
}

bool restoreRunningWindow() {
  const std::wstring title = base::widen(app::uiWindowTitle);
  HWND window = FindWindowW(nullptr, title.c_str());
  if (window == nullptr) return false;
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

std::vector<std::string> commandLine() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return arguments;
  // The program name is not an argument.
  for (int i = 1; i < count; ++i) arguments.push_back(base::narrow(argv[i]));
  LocalFree(argv);
  return arguments;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // This thread owns the window and runs its message loop for the whole process.
  ui::win32::Win32Backend backend(instance);

  const engine::EnginePorts enginePorts = engine::systemEnginePorts();
  app::appPorts ports;
  ports.os = enginePorts.os;
  ports.clock = enginePorts.clock;
  ports.supervisor = app::systemSupervisorPorts(enginePorts);
  ports.verifyUnlock = [](const base::Context& ctx, std::string_view password) {
    return profile::VerifyUnlockPassword(ctx, password);
  };

  app::startupHost host;
  host.singleInstance = singleInstance;
  host.restoreRunningWindow = restoreRunningWindow;
  host.messageBox = [&backend](std::string_view text, ui::MessageIcon icon) {
    ui::messageBox(backend, nullptr, std::string(app::uiWindowTitle), std::string(text), icon);
  };

  const std::vector<std::string> arguments = commandLine();
  app::startupResult started = app::startApplication(arguments, host, ports, backend);
  app::runApplication(started);
  return 0;
}
