// The application on the headless backend with fakes of every port: real files in a fresh
// local-application-data folder, the fake data protection, registry and program runner, a
// password check the test answers, the supervisor's fakes of the service, the fetch and the
// cores, and a start-up host that records its message boxes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_ui.h"
#include "app/startup.h"
#include "state/startup.h"
#include "supervisor/supervisor_fakes.h"
#include "support/ports/fake_data_protection.h"
#include "support/ports/fake_registry.h"
#include "support/ports/fake_system.h"
#include "support/ports/hooked_ports.h"
#include "support/ports/temp_dir.h"
#include "ui/toolkit/headless.h"

namespace apptest {

using base::Error;
using supervisortest::Monitor;

// The password check: answers with `answer`, or waits until released or cancelled.
class FakeUnlock {
 public:
  Error check(const base::Context& ctx, std::string_view password);
  void hold();
  void release();
  bool waitCalls(std::size_t n);
  std::vector<std::string> passwords();
  bool sawCancel();

  Error answer;

 private:
  Monitor m_;
  std::vector<std::string> passwords_;
  bool hold_ = false;
  bool sawCancel_ = false;
};

struct MessageBoxShown {
  std::string text;
  ui::MessageIcon icon = ui::MessageIcon::none;
  bool operator==(const MessageBoxShown&) const = default;
};

// A canonical subscription link of the build's first service host with the given token.
std::string serviceLink(const std::string& token);

class AppEnv {
 public:
  AppEnv();
  ~AppEnv();
  AppEnv(const AppEnv&) = delete;
  AppEnv& operator=(const AppEnv&) = delete;

  // Runs start-up with these arguments (after the program name); `app` is the result's.
  void start(std::vector<std::string> arguments = {});
  // Starts on a fresh machine and unlocks with a right password.
  void startUnlocked();
  app::appUI& ui() { return *started.app; }

  // Runs what tasks posted to the window so far.
  int pump();
  // Waits until the supervisor has handled n cases in all, then runs what it posted.
  void afterHandled(std::size_t n);
  // Waits for every task in `work` but the dashboard monitor, then runs what they posted.
  void settle();
  // Types the password and presses the button, answers the check with `answer`, and runs the
  // result on the window thread.
  void unlockWith(const std::string& password, Error answer = {});

  // The data directory and a file in it.
  const std::string& root() const { return root_; }
  std::string file(std::string_view name) const;
  bool exists(std::string_view name) const;

  platform::Ports os();
  void storeStartup(const state::StartupOptions& options);
  base::Result<state::StartupOptions> storedStartup();
  void storeActiveLink(const std::string& link);
  // The schtasks.exe verbs run so far ("/Create", "/Query", "/Delete").
  std::vector<std::string> schtasks();
  // The file operations so far, as "op name" with the name inside the data directory.
  std::vector<std::string> fileLog() const { return fileLog_; }

  testsupport::TempDir dir;
  testsupport::FakeDataProtection protection;
  testsupport::FakeRegistry registry;
  testsupport::RecordingInternetOptions internetOptions;
  testsupport::FakeProgramRunner programs;
  testsupport::FakeSystemInfo system;
  // Fails the file operations it answers with an error.
  testsupport::PortHook fileFault;
  supervisortest::Harness run;
  FakeUnlock unlock;
  ui::HeadlessBackend backend;
  // The backend the window is made with when not the headless one (the win32 tests).
  ui::Backend* windowBackend = nullptr;

  // Called with the application's ports before start-up uses them.
  std::function<void(app::appPorts&)> adjustPorts;

  // The start-up host's state: another process holds the mutex (with its window or without),
  // or the mutex cannot be made at all.
  bool otherInstance = false;
  bool otherWindow = true;
  Error mutexError;
  int restores = 0;
  int mutexesHeld = 0;
  std::vector<MessageBoxShown> boxes;
  // Start-up's steps across the ports, in order.
  std::vector<std::string> steps;

  app::startupResult started;

 private:
  std::string root_;
  std::vector<std::string> fileLog_;
  std::unique_ptr<testsupport::HookedFiles> files_;
};

}  // namespace apptest
