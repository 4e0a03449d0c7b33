/*
 * Builds a whole application for a test from real files and fakes, and drives its window by hand.
 * start() gathers the ports, passes them with a start-up host to app::startApplication and keeps
 * the result in `started`. The file hook, the program runner and the host callbacks append to one
 * shared `steps` list, so a test can check the order of events across ports. What tasks post to
 * the window is run by pump(), which afterHandled(), settle() and unlockWith() call after their
 * own waiting. settle() and unlockWith() dereference started.app, so a successful start has to
 * come first.
 */
#include "app/app_env.h"

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "profile/service.h"
#include "state/protected_files.h"
#include "state/system_proxy.h"

namespace apptest {

namespace {

// Counts live handles through a reference: making one adds 1, destroying it takes 1 away. The
// counter must outlive the handle.
class FakeInstance final : public app::instanceHandle {
 public:
  explicit FakeInstance(int& held) : held_(held) { ++held_; }
  ~FakeInstance() override { --held_; }

 private:
  int& held_;
};

// With the root "/tmp/x", "/tmp/x/a" becomes "a". "/tmp/xy/a" keeps its full path, because the
// character after the prefix is not a separator.
std::string operationName(const testsupport::PortCall& call, const std::string& root) {
  std::string path(call.path);
  if (path == root) return std::string(call.op) + " <data directory>";
  if (path.starts_with(root) && path.size() > root.size() &&
      path[root.size()] == platform::pathSeparator) {
    path = path.substr(root.size() + 1);
  }
  return std::string(call.op) + " " + path;
}

}  // namespace

Error FakeUnlock::check(const base::Context& ctx, std::string_view password) {
  // The callback takes the mutex before it notifies, so a cancellation cannot slip in between the
  // waiter's test and its sleep. `wake` is declared before `lock` and is therefore destroyed after
  // the mutex is free.
  auto wake = ctx.onDone([this] {
    std::lock_guard inner(m_.mu);
    m_.cv.notify_all();
  });
  std::unique_lock lock(m_.mu);
  // Recorded before any waiting, so waitCalls() sees a check that is still held.
  passwords_.emplace_back(password);
  m_.cv.notify_all();
  if (hold_) {
    m_.cv.wait(lock, [&] { return !hold_ || ctx.err(); });
    // Tested again after the wait: when release and cancellation both happened, cancellation wins.
    if (Error e = ctx.err()) {
      sawCancel_ = true;
      return profile::errors::unlockUnavailable;
    }
  }
  return answer;
}

void FakeUnlock::hold() {
  std::lock_guard lock(m_.mu);
  hold_ = true;
}

void FakeUnlock::release() {
  {
    std::lock_guard lock(m_.mu);
    hold_ = false;
  }
  m_.notify();
}

// Counts calls since construction, not since the last wait, so callers add to an earlier count.
bool FakeUnlock::waitCalls(std::size_t n) {
  return m_.waitFor([&] { return passwords_.size() >= n; });
}

std::vector<std::string> FakeUnlock::passwords() {
  std::lock_guard lock(m_.mu);
  return passwords_;
}

bool FakeUnlock::sawCancel() {
  std::lock_guard lock(m_.mu);
  return sawCancel_;
}

std::string serviceLink(const std::string& token) {
  return "https://" + std::string(profile::serviceHosts[0]) + ":" +
         std::to_string(profile::servicePort) + "/sub/" + token;
}

AppEnv::AppEnv() {
  system.appData = dir.path();
  root_ = platform::joinPath(dir.path(), app::dataFolderName);
  files_ = std::make_unique<testsupport::HookedFiles>(
      *platform::systemPorts().files, [this](const testsupport::PortCall& call) -> Error {
        const std::string name = operationName(call, root_);
        // Logged before fileFault is asked, so an operation that is made to fail still shows up in
        // the log and in `steps`.
        fileLog_.push_back(name);
        if (name == "createDirectories <data directory>") steps.push_back("data directory");
        if (name == "list <data directory>") steps.push_back("sweep");
        if (name == "open " + std::string(state::proxyJournalFileName)) {
          steps.push_back("proxy repair");
        }
        // Only an open with exactly the read flag counts as loading; opening the same file with
        // other flags adds no step.
        if (name == "open " + std::string(state::startupFileName) &&
            call.flags == static_cast<std::uint32_t>(platform::OpenMode::read)) {
          steps.push_back("load startup");
        }
        if (name == "remove " + std::string(state::startupFileName)) {
          steps.push_back("remove startup");
        }
        return fileFault ? fileFault(call) : Error();
      });
  programs.answer = [this](const testsupport::ProgramRun& r) -> Error {
    if (!r.args.empty()) steps.push_back("schtasks " + r.args[0]);
    return {};
  };
}

AppEnv::~AppEnv() {
  // Members are destroyed in reverse order, so files_ would go before `started`. Resetting the
  // application first keeps its ports alive while it shuts down and lets the blob count be final.
  started.app.reset();
  EXPECT_EQ(protection.liveBlobs(), 0) << "a blob was not released";
}

platform::Ports AppEnv::os() {
  platform::Ports p;
  p.files = files_.get();
  p.protection = &protection;
  p.internetSettings = &registry;
  p.internetOptions = &internetOptions;
  p.programs = &programs;
  p.system = &system;
  return p;
}

void AppEnv::start(std::vector<std::string> arguments) {
  app::appPorts ports;
  ports.os = os();
  ports.clock = &run.clock;
  ports.supervisor = run.ports;
  // The fakes' cores expect the data directory of the supervisor's own tests.
  ports.supervisor.startCore = [inner = run.ports.startCore](
                                   const base::Context& ctx, const std::string&,
                                   base::ByteView configuration, std::string_view link,
                                   const engine::RoutingOptions& routing) {
    return inner(ctx, "data-dir", configuration, link, routing);
  };
  ports.verifyUnlock = [this](const base::Context& ctx, std::string_view password) {
    return unlock.check(ctx, password);
  };

  // Runs last, so a test can replace any port, including the two wrapped above.
  if (adjustPorts) adjustPorts(ports);

  app::startupHost host;
  host.singleInstance = [this]() -> base::Result<std::unique_ptr<app::instanceHandle>> {
    steps.push_back("instance");
    // The mutex error takes precedence over another instance, and the step is recorded whichever
    // way it ends.
    if (mutexError) return base::fail(mutexError);
    if (otherInstance) return base::fail(app::errors::alreadyRunning);
    return std::unique_ptr<app::instanceHandle>(std::make_unique<FakeInstance>(mutexesHeld));
  };
  host.restoreRunningWindow = [this] {
    steps.push_back("restore");
    if (otherWindow) ++restores;
    return otherWindow;
  };
  host.messageBox = [this](std::string_view text, ui::MessageIcon icon) {
    steps.push_back("box");
    boxes.push_back({std::string(text), icon});
  };
  started = app::startApplication(arguments, host, ports,
                                  windowBackend != nullptr ? *windowBackend : backend);
}

void AppEnv::startUnlocked() {
  start();
  ASSERT_NE(started.app, nullptr);
  unlockWith("right");
  ASSERT_TRUE(ui().unlocked);
}

int AppEnv::pump() {
  if (started.app == nullptr || started.app->window == nullptr) return 0;
  return backend.runPosted(*started.app->window);
}

void AppEnv::afterHandled(std::size_t n) {
  ASSERT_TRUE(run.waitHandled(n)) << "the supervisor handled only " << run.handled();
  pump();
}

void AppEnv::settle() {
  app::appUI& app = ui();
  // The dashboard monitor is counted in `work` until the window closes: while it runs, the
  // wait is for every other task.
  const bool monitor = app.dashboard.monitoring && !app.dashboard.viewContext.ctx.done();
  // Lends out the monitor's count: with the monitor and one task the count is 2, done() makes it
  // 1, the wait ends at 0 and add(1) restores the monitor's share. The monitor must not end during
  // the wait.
  if (monitor) app.work.done();
  app.work.wait();
  if (monitor) app.work.add(1);
  pump();
}

void AppEnv::unlockWith(const std::string& password, Error answer) {
  // Set before the click, because the click starts the check that reads it.
  unlock.answer = std::move(answer);
  const std::size_t calls = unlock.passwords().size();
  ASSERT_FALSE(backend.type(*ui().password, password));
  ASSERT_FALSE(backend.click(*ui().submit));
  ASSERT_TRUE(unlock.waitCalls(calls + 1));
  // A connection run may be counted in `work` as well, so this waits for the check's result
  // itself (bounded, so a fault fails instead of hanging).
  const auto limit = std::chrono::steady_clock::now() + supervisortest::syncLimit;
  while (ui().checking && std::chrono::steady_clock::now() < limit) {
    if (ui().window->dispatcher().pending() == 0) {
      std::this_thread::yield();
      continue;
    }
    pump();
  }
  ASSERT_FALSE(ui().checking) << "the password check did not report";
}

std::string AppEnv::file(std::string_view name) const {
  return platform::joinPath(root_, name);
}

bool AppEnv::exists(std::string_view name) const {
  return testsupport::fileExists(file(name));
}

void AppEnv::storeStartup(const state::StartupOptions& options) {
  // Made through the real port, so it adds no "data directory" step; the store below does go
  // through the hooked files.
  ASSERT_FALSE(platform::systemPorts().files->createDirectories(root_));
  platform::Ports p = os();
  ASSERT_FALSE(state::storeStartup(p, root_, options));
}

base::Result<state::StartupOptions> AppEnv::storedStartup() {
  return state::loadStartup(os(), root_);
}

void AppEnv::storeActiveLink(const std::string& link) {
  ASSERT_FALSE(platform::systemPorts().files->createDirectories(root_));
  ASSERT_FALSE(state::saveLocalSubscription(os(), file(state::subscriptionFileName), link));
}

std::vector<std::string> AppEnv::schtasks() {
  std::vector<std::string> verbs;
  for (const auto& r : programs.runs) {
    if (!r.args.empty()) verbs.push_back(r.args[0]);
  }
  return verbs;
}

}  // namespace apptest
