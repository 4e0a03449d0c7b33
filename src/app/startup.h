// The process's start-up and shut-down, written against ports so that the order of the steps
// and their repairs run under the headless backend in tests. main_windows.cpp fills the ports
// with the Windows ones (the named mutex, FindWindowW, MessageBoxW, the win32 backend).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/app_ui.h"
#include "base/error.h"
#include "ui/toolkit/backend.h"

namespace app {

inline constexpr std::string_view dataFolderName = "FerroWind VPN";
inline constexpr std::string_view instanceMutexName = "Local\\Ferrowind.VPN.App";
inline constexpr std::string_view removeStartupArgument = "--remove-startup";

namespace startupText {
inline constexpr std::string_view cannotStart = "应用无法启动。";
inline constexpr std::string_view noDataDirectory = "无法准备应用数据目录。";
inline constexpr std::string_view noWindow = "无法打开应用界面。";
}  // namespace startupText

namespace errors {
// The single-instance mutex exists already (ERROR_ALREADY_EXISTS): another instance runs.
inline const base::Error alreadyRunning = base::Error::make("another instance is running");
}  // namespace errors

enum class launchSwitch { none, autostart, remove };

// The switch of a command line (without the program name): only a single argument equal to
// "--autostart" or "--remove-startup", byte for byte, selects one.
launchSwitch readCommandLine(std::span<const std::string> arguments);

// Held while the process runs; releasing it closes the single-instance mutex.
class instanceHandle {
 public:
  virtual ~instanceHandle() = default;
};

// What start-up needs from the system beyond the ports of the application.
struct startupHost {
  // The single-instance mutex; errors::alreadyRunning when another process holds it.
  std::function<base::Result<std::unique_ptr<instanceHandle>>()> singleInstance;
  // Restores and brings to the front the running instance's window (found by its title);
  // false when there is none.
  std::function<bool()> restoreRunningWindow;
  // A message box without owner, titled "FerroWind VPN", with one OK button.
  std::function<void(std::string_view text, ui::MessageIcon icon)> messageBox;
};

// The data directory: "FerroWind VPN" in the user's local application data, created with its
// missing parents.
base::Result<std::string> dataDirectory(const platform::Ports& ports);

// What start-up left running: nothing when the process ends at once, otherwise the application
// with its window (shown, or hidden with "--autostart") and the mutex it holds.
struct startupResult {
  std::unique_ptr<instanceHandle> instance;
  std::unique_ptr<appUI> app;
};

// Everything up to the message loop: the switch, the mutex, the data directory with its sweep
// and the proxy repair, the remove path, the startup options with their repair, the routing,
// the window and the resumed connection.
startupResult startApplication(std::span<const std::string> arguments, const startupHost& host,
                               const appPorts& ports, ui::Backend& backend);

// The message loop until the window is destroyed, then the tray icon, then the mutex.
void runApplication(startupResult& started);

}  // namespace app
