// The connection supervisor on the real stack: the service double (started by ctest) over HTTPS,
// the stand-in core as the engine's child process, real time. Natively and under Wine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include "base/win/scoped.h"
#else
#include <sys/types.h>
#include <csignal>
#endif

#include <algorithm>
#include <thread>

#include "app/supervisor.h"
#include "engine/engine.h"
#include "engine/engine_env.h"
#include "profile/fetch.h"
#include "profile/service.h"
#include "profile/watch.h"
#include "state/system_proxy.h"
#include "supervisor/supervisor_fakes.h"
#include "support/remote_fixture.h"
#include "support/service_double_seams.h"

namespace supervisortest {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// The same token goes into the link the client uses, the script's links table and the control
// paths; if they differed, the control calls would act on a link the supervisor is not following.
const std::string token = "stack";

// The host and port are the service's own, not the ports from the double's ready line. The two
// clients get that line through serviceDoubleSeams, so the link itself keeps its production form.
std::string link() {
  return "https://" + std::string(profile::serviceHosts[0]) + ":" +
         std::to_string(profile::servicePort) + "/sub/" + token;
}

// Ends a process the way a crash or the task manager would: nothing of the client runs.
void killFromOutside(std::uint32_t pid) {
#ifdef _WIN32
  const base::win::Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  // A fatal assertion leaves only this helper, so the calling test goes on and then fails at its
  // wait for the next report.
  ASSERT_TRUE(process);
  TerminateProcess(process.get(), 9);
#else
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
#endif
}

// Tests expect this to be true while a core runs and false once it has been torn down.
bool hasRuntimeDirectory(const std::vector<std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const std::string& e) { return e.starts_with("session-"); });
}

// Wires the supervisor to real HTTPS clients, the real clock and the real engine, once per
// backend. The test body drives the double through control_ while app::maintain runs on task_;
// what the supervisor does comes back through reports_ and state_.
class SupervisorStack : public ::testing::TestWithParam<testsupport::Backend> {
 protected:
  void SetUp() override {
    // A skip or a fatal failure here keeps the test body from running, but gtest still calls
    // TearDown, so stop must cope with a run that never started.
    if (testsupport::fixtureRoot().empty())
      GTEST_SKIP() << "FW_TEST_SERVERS is not set (run through ctest)";
    ready_ = testsupport::readyLine("supervisor_double");
    ASSERT_NE(testsupport::portOf(ready_, "https"), 0) << "no service double runs";
    control_ = std::make_unique<testsupport::ControlClient>(testsupport::portOf(ready_, "control"));
    // The script has to be in place before start, because the first stream is answered from it.
    script(enginetest::subscription());

    env_ = std::make_unique<enginetest::EngineEnv>(GetParam());
    streamClient_ =
        net::newClient(testsupport::serviceDoubleSeams(ready_, profile::streamClientOptions()));
    fetchClient_ =
        net::newClient(testsupport::serviceDoubleSeams(ready_, profile::fetchClientOptions()));
    // The port functions capture this and are called on the supervisor's thread, so the fixture
    // must outlive that thread; stop, called from TearDown, joins it first.
    ports_.clock = &base::realClock();
    ports_.watch = [this](const base::Context& ctx, std::string_view l,
                          const profile::EventHandler& handler) {
      return profile::watch(ctx, *streamClient_, base::realClock(), l, handler);
    };
    ports_.fetch = [this](const base::Context& ctx, std::string_view l, std::string_view kind) {
      return profile::fetch(ctx, *fetchClient_, l, kind);
    };
    ports_.startCore = [this](const base::Context& ctx, const std::string& dataDir,
                              base::ByteView configuration, std::string_view l,
                              const engine::RoutingOptions& routing)
        -> base::Result<std::shared_ptr<app::RunningCore>> {
      auto started = engine::startEngine(env_->ports(), ctx, dataDir, configuration, l, routing);
      // The engine's result and the port's result hold different types, so the error is passed on
      // explicitly and only a started engine is wrapped as a RunningCore.
      if (!started) return base::fail(started.error());
      return app::engineCore(std::move(*started));
    };
    state_.dataDir = env_->dir.path();
  }

  void TearDown() override { stop(); }

  void script(const std::string& body) {
    json s = {{"links",
               {{token,
                 {{"subscription", {{"body", body}}},
                  {"events", {{"open", {"current"}}, {"aliveMs", 30000}}}}}}}};
    auto [status, text] = control_->call("PUT", "/script", s.dump());
    ASSERT_EQ(status, 204) << text;
  }

  void start(engine::RoutingOptions routing = {}) {
    // Stored before the thread starts, so the first start of the core already sees this routing.
    state_.routing.store(std::make_shared<engine::RoutingOptions>(routing));
    // The context goes to the thread by value and its cancel function stays in the fixture, which
    // gives stop the means to end the run from the test's thread.
    auto run = base::Context::withCancel(base::Context::background());
    cancel_ = run.cancel;
    task_.emplace([this, ctx = run.ctx] {
      state::StartupOptions options;
      options.link = link();
      app::maintain(ports_, state_, reports_, ctx, options);
    });
  }

  void stop() {
    // Empty before start and after an earlier stop, so a test may call stop itself and TearDown
    // may call it again.
    if (!task_) return;
    // The cancel must come before the join: maintain keeps running until its context ends, and the
    // join would otherwise wait for a run that nobody has told to finish.
    cancel_();
    task_->join();
    task_.reset();
  }

  // Waits for the reports up to the nth and returns their texts.
  Texts texts(std::size_t n) {
    // An EXPECT, since ASSERT macros cannot be used in a function that returns a value. After a
    // timeout the caller gets the texts so far, and its own comparison fails too.
    EXPECT_TRUE(reports_.waitCount(n)) << "reports so far: " << reports_.count();
    return reports_.texts();
  }

  engine::Engine& liveEngine() {
    std::shared_ptr<app::RunningCore> core = state_.live.load();
    EXPECT_NE(core, nullptr);
    // Holding the core here keeps the returned reference valid after the supervisor has cleared
    // state_.live, so tests can still check e.done once the core is torn down.
    live_ = core;
    return *core->engine();
  }

  std::map<std::string, std::string> ready_;
  std::unique_ptr<testsupport::ControlClient> control_;
  std::unique_ptr<enginetest::EngineEnv> env_;
  std::shared_ptr<net::Client> streamClient_;
  std::shared_ptr<net::Client> fetchClient_;
  app::SupervisorPorts ports_;
  app::ConnectionState state_;
  RecordingReports reports_;
  // Declared after env_, so this reference is dropped before env_ is destroyed.
  std::shared_ptr<app::RunningCore> live_;
  base::CancelFunc cancel_;
  // Must be joined and reset before the fixture goes: destroying a thread that is still joinable
  // ends the whole process.
  std::optional<std::thread> task_;
};

TEST_P(SupervisorStack, ConnectsAndReloadsTheCoreWhenTheSubscriptionChanges) {
  start();
  ASSERT_EQ(texts(2), (Texts{"正在启动 VPN…", "VPN 已连接"}));
  std::vector<Report> r = reports_.all();
  EXPECT_TRUE(r[1].groupFlag);
  EXPECT_NE(std::find(r[1].groups.begin(), r[1].groups.end(), "Proxy"), r[1].groups.end());
  engine::Engine& e = liveEngine();

  // The server pushes "refresh" with the new revision; the running core takes the new nodes.
  EXPECT_EQ(env_->controller().count("PUT", "/configs?force=true"), 0);
  auto [status, text] = control_->call("PUT", "/links/" + token + "/subscription",
                                       enginetest::subscription("x-double-log: [reloaded]\n"));
  ASSERT_EQ(status, 200) << text;
  ASSERT_EQ(texts(3).back(), "VPN 已连接");
  EXPECT_EQ(env_->controller().count("PUT", "/configs?force=true"), 1);
  EXPECT_EQ(env_->processes.starts.load(), 1) << "reloaded, not restarted";
  // live_ still holds the core from before the push, so equal pointers prove that the same core
  // object survived the reload.
  EXPECT_EQ(state_.live.load().get(), live_.get());
  EXPECT_FALSE(e.done->closed());

  // A new revision with the same meaning (server bookkeeping only): confirmed, not reloaded.
  std::tie(status, text) =
      control_->call("PUT", "/links/" + token + "/subscription",
                     enginetest::subscription("x-double-log: [reloaded]\nx-tidefold-issued: 2\n"));
  ASSERT_EQ(status, 200) << text;
  ASSERT_EQ(texts(4).back(), "VPN 已连接");
  // The fourth report shows that the refresh was processed. The count stays at 1 because the body
  // differs from the last one only in x-tidefold-issued.
  EXPECT_EQ(env_->controller().count("PUT", "/configs?force=true"), 1);
}

TEST_P(SupervisorStack, DisabledTearsTheCoreDownWithTheNotice) {
  start();
  ASSERT_EQ(texts(2).back(), "VPN 已连接");
  engine::Engine& e = liveEngine();
  auto [status, text] = control_->call("POST", "/links/" + token + "/disable", "");
  ASSERT_EQ(status, 200) << text;
  ASSERT_EQ(texts(3).back(), "disabled:⛔ 账号已停用");
  // This and the next two checks do not wait, so they rely on the teardown being finished before
  // the notice is posted.
  EXPECT_EQ(state_.live.load(), nullptr);
  EXPECT_TRUE(e.done->closed());
  EXPECT_FALSE(hasRuntimeDirectory(env_->dataEntries()));
}

TEST_P(SupervisorStack, CoreKilledFromOutsideIsReportedAtOnceAndStartedAfresh) {
  start();
  ASSERT_EQ(texts(2).back(), "VPN 已连接");
  killFromOutside(liveEngine().process->id());
  ASSERT_EQ(texts(3).back(), "VPN 连接已中断，等待服务器重新核实。");
  // The reader reconnects; the server answers the new stream with "refresh".
  EXPECT_EQ(texts(5), (Texts{"正在启动 VPN…", "VPN 已连接", "VPN 连接已中断，等待服务器重新核实。",
                             "正在启动 VPN…", "VPN 已连接"}));
  EXPECT_EQ(env_->processes.starts.load(), 2);
  // live_ keeps the dead core's object allocated, so the new core cannot get the same address and
  // the comparison is meaningful.
  EXPECT_NE(state_.live.load().get(), live_.get());
}

TEST_P(SupervisorStack, CancelLeavesNoCoreNoRuntimeDirectoryAndTheProxyRestored) {
  // A proxy that is configured but switched off: restoring has to bring back both the address and
  // the 0, not merely switch the proxy off.
  env_->registry->setString(state::proxyServerValue, "proxy.corp:8080");
  env_->registry->setDword(state::proxyEnableValue, 0);
  start({.mode = "rule", .systemProxy = true, .tunDisabled = true});
  ASSERT_EQ(texts(2).back(), "VPN 已连接");
  engine::Engine& e = liveEngine();
  EXPECT_EQ(enginetest::proxyServer(*env_), "127.0.0.1:" + std::to_string(e.mixedPort));
  EXPECT_EQ(enginetest::proxyEnable(*env_), 1u);
  // Shows that the directory exists while connected, without which its absence after the stop
  // would prove nothing.
  EXPECT_TRUE(hasRuntimeDirectory(env_->dataEntries()));

  // Returns after the supervisor's thread has been joined, so the checks below read a final state
  // and need no waiting.
  stop();
  EXPECT_EQ(reports_.count(), 2u) << "nothing is posted after the cancel";
  EXPECT_EQ(state_.live.load(), nullptr);
  EXPECT_TRUE(e.done->closed());
  EXPECT_FALSE(hasRuntimeDirectory(env_->dataEntries()));
  EXPECT_EQ(enginetest::proxyServer(*env_), "proxy.corp:8080");
  EXPECT_EQ(enginetest::proxyEnable(*env_), 0u);
}

INSTANTIATE_TEST_SUITE_P(Registry, SupervisorStack, ::testing::ValuesIn(testsupport::backends()),
                         testsupport::backendName);

}  // namespace
}  // namespace supervisortest
