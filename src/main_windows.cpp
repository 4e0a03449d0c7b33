// The process entry: joins the application to the win32 backend and the Windows ports. The
// order of start-up lives in app/startup.cpp; here are only the named mutex, the lookup of the
// running instance's window, the message boxes and the command line.
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/supervisor.h"
#include "app/ui_layout.h"
#include "base/win/error.h"
#include "base/win/library.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "engine/engine.h"
#include "platform/ports.h"
#include "profile/unlock.h"
#include "ui/win32/backend.h"
#include "ui/win32/win.h"

namespace {

class mutexHandle final : public app::instanceHandle {
 public:
  explicit mutexHandle(base::win::Handle handle) : handle_(std::move(handle)) {}

 private:
  base::win::Handle handle_;
};

base::Result<std::unique_ptr<app::instanceHandle>> singleInstance() {
  const std::wstring name = base::win::widen(app::instanceMutexName);
  base::win::Handle handle(CreateMutexW(nullptr, FALSE, name.c_str()));
  const DWORD code = GetLastError();
  if (!handle) return base::fail(base::win::systemError("CreateMutexW", code));
  // The mutex existed: this handle is closed as it goes out of scope.
  if (code == ERROR_ALREADY_EXISTS) return base::fail(app::errors::alreadyRunning);
  return std::unique_ptr<app::instanceHandle>(std::make_unique<mutexHandle>(std::move(handle)));
}

bool restoreRunningWindow() {
  const std::wstring title = base::win::widen(app::uiWindowTitle);
  HWND window = FindWindowW(nullptr, title.c_str());
  if (window == nullptr) return false;
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

std::vector<std::string> commandLine() {
  std::vector<std::string> arguments;
  int count = 0;
  base::win::LocalMemory<LPWSTR*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv) return arguments;
  // The program name is not an argument.
  for (int i = 1; i < count; ++i) arguments.push_back(base::win::narrow(argv.get()[i]));
  return arguments;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // The process runs elevated: no DLL it loads later may come from the executable's folder or
  // the search path. Nothing else can be done about a failure here, so start-up goes on.
  (void)base::win::useSystemDllDirectoryOnly();
  // This thread owns the window and runs its message loop for the whole process.
  ui::win32::Win32Backend backend(instance);

  const engine::EnginePorts enginePorts = engine::systemEnginePorts();
  app::appPorts ports;
  ports.os = enginePorts.os;
  ports.clock = enginePorts.clock;
  ports.supervisor = app::systemSupervisorPorts(enginePorts);
#ifdef FW_BENCH_INSTANT_UNLOCK
  // The start-up benchmark's build (bench/startup-under-wine): every password is accepted at
  // once, so the time from unlocking to the home view is the window's own.
  ports.verifyUnlock = [](const base::Context&, std::string_view) { return base::Error{}; };
#else
  ports.verifyUnlock = [](const base::Context& ctx, std::string_view password) {
    return profile::VerifyUnlockPassword(ctx, password);
  };
#endif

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
