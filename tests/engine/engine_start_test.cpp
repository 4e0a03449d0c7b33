// Launch and shutdown of the stand-in core as a real child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine_env.h"
#include "platform/files.h"
#include "state/runtime.h"
#include "support/environment.h"

#ifdef _WIN32
#include "base/win/prelude.h"
#endif

namespace enginetest {
namespace {

using engine::Engine;
using engine::RoutingOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace errors = engine::errors;

// Starts and stops the engine with a real child process and checks what is left behind. Each start
// test prepares an EngineEnv first, since its ports are handed over at the start, and then reads
// its counters of jobs, starts and kills, the entries of the data directory and the recorded
// controller calls. Together the failing starts show the order of the steps: checks of the input,
// the runtime directory with its geodata, the job, the process, and last the wait for readiness.
// The tests at the end cover the environment the core is given.
std::string installDir() {
  return platform::parentPath(executablePath());
}

// gtest's regular expressions on Windows have no character classes.
bool lowerHex(std::string_view text, std::size_t length) {
  // Both the length and the alphabet must fit; a capital A to F fails.
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == text.npos;
}

TEST(StartEngine, RunsTheCoreReadyInItsOwnRuntimeDirectoryAndCleansUpOnStop) {
  EngineEnv env;
  // Brings an exclusion of its own, so that the test can see the control route being added to the
  // list and not replacing it.
  auto started = env.start(subscription("tun: {route-exclude-address: [10.0.0.0/8]}\n"));
  ASSERT_TRUE(started) << started.error().text();
  Engine& e = **started;

  EXPECT_NE(e.port, e.mixedPort);
  EXPECT_EQ(e.base, "http://127.0.0.1:" + std::to_string(e.port));
  EXPECT_TRUE(lowerHex(e.secret.view(), 64)) << e.secret.view();
  EXPECT_EQ(e.root, env.dir.path());
  EXPECT_THAT(e.controlRoutes, ElementsAre("203.0.113.7/32"));
  EXPECT_EQ(e.currentRouting(), (RoutingOptions{"rule", false, false}));
  EXPECT_THAT(e.currentChoices(), IsEmpty());
  EXPECT_FALSE(e.context.done());

  // The core runs from the install folder in a fresh runtime directory holding the geodata.
  const std::vector<std::string> entries = env.dataEntries();
  ASSERT_EQ(entries.size(), 1u);
  // "session-" has 8 characters, so substr(8) is the random part. It is evaluated only when the
  // prefix matched, so a shorter name cannot make it throw.
  EXPECT_TRUE(entries[0].starts_with("session-") && lowerHex(entries[0].substr(8), 32))
      << entries[0];
  const std::string runtime = env.dir.file(entries[0]);
  // A superset, because the core may put files of its own beside the geodata.
  EXPECT_THAT(testsupport::directoryNames(runtime),
              ::testing::IsSupersetOf({"ASN.mmdb", "GeoIP.dat", "GeoSite.dat", "geoip.metadb"}));
  {
    // The launch record is shared with the start and guarded by this mutex.
    std::lock_guard lock(env.processes.mu);
    ASSERT_TRUE(env.processes.lastLaunch);
    EXPECT_EQ(env.processes.lastLaunch->program,
              platform::joinPath(installDir(), engine::coreProgram));
    // "-d" names the core's home directory and "-f -" makes it read the configuration from
    // standard input, so no configuration file appears on the command line.
    EXPECT_THAT(env.processes.lastLaunch->args, ElementsAre("-d", runtime, "-f", "-"));
    EXPECT_EQ(env.processes.lastLaunch->workingDirectory, runtime);
  }

  // The prepared configuration reached the core: its ports, its TUN section with the control
  // route after the subscription's own exclusion, and the secret it accepts.
  base::Json configs;
  ASSERT_FALSE(e.request(base::Context::background(), "GET", "/configs", &configs));
  EXPECT_EQ(configs["mode"], "rule");
  EXPECT_EQ(configs["mixed-port"], e.mixedPort);
  EXPECT_EQ(configs["tun"]["enable"], true);
  EXPECT_EQ(configs["tun"]["device"], "Ferrowind");
  EXPECT_EQ(configs["tun"]["route-exclude-address"],
            base::Json::array({"10.0.0.0/8", "203.0.113.7/32"}));

  // Forgets the start and the request above, so that the calls counted below are those of stop.
  env.controller().clear();
  e.stop();
  EXPECT_TRUE(e.done->closed());
  EXPECT_TRUE(e.context.done());
  EXPECT_THAT(env.dataEntries(), IsEmpty());
  const std::vector<Call> calls = env.controller().calls();
  // stop switches TUN off through the controller while the core can still answer, then kills it:
  // one PATCH and one kill.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PATCH");
  EXPECT_EQ(calls[0].path, "/configs");
  EXPECT_EQ(calls[0].body, R"({"tun":{"enable":false}})");
  EXPECT_EQ(env.processes.kills, 1);
}

TEST(StartEngine, AppliesTheRequestedRoutingBeforeItReturns) {
  EngineEnv env;
  auto started = env.start(subscription(), RoutingOptions{"global", false, false});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ((*started)->currentRouting(), (RoutingOptions{"global", false, false}));
  // Asks the core itself, since currentRouting only tells what the engine remembers.
  EXPECT_EQ(coreConfig(**started).mode, "global");
  EXPECT_TRUE((*started)->configuredRouteReady(base::Context::background()));
}

TEST(StartEngine, WaitsForACoreThatTakesAWhileToListen) {
  EngineEnv env;
  // For the first second nothing listens on the controller port, so the start has to go on trying
  // after failed calls.
  auto started =
      env.start(subscription("x-double-startup-delay-ms: 1000\n"), RoutingOptions{"", false, true});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(coreConfig(**started).tun.enable, false);
}

TEST(StartEngine, RefusesPortsThatCollide) {
  EngineEnv env;
  int calls = 0;
  // Returns the same number for the controller port and the mixed port.
  env.freePort = [&]() -> base::Result<int> {
    ++calls;
    return 40123;
  };
  auto started = env.start(subscription());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), errors::couldNotStartCore);
  // One call per port: the collision ends the start and no third port is asked for. This happens
  // before a job, a process or a directory exists.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(env.processes.jobs, 0);
  EXPECT_EQ(env.processes.starts, 0);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

TEST(StartEngine, ACoreThatCannotBindItsControllerPortExitsDuringStartup) {
  EngineEnv first;
  auto running = first.start(subscription());
  ASSERT_TRUE(running) << running.error().text();

  EngineEnv env;
  bool taken = false;
  // The first call, for the controller port, gives the port the running engine already listens on;
  // the next call gives a free one from the reservation. Only the controller's bind can fail this
  // way.
  env.freePort = [&]() -> base::Result<int> {
    if (taken) return env.corePorts.take();
    taken = true;
    return (*running)->port;
  };
  auto started = env.start(subscription());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), errors::coreExitedDuringStartup);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
  // The first engine must still be served by its own core after the second one failed on its port.
  EXPECT_TRUE((*running)->configuredRouteReady(base::Context::background()));
}

// One lookup result from which no control route can be made: unsuitable addresses, too many of
// them, or a failed lookup.
struct NoRouteCase {
  const char* name;
  std::vector<std::string> addresses;
  bool lookupFails = false;
};

class NoVerifiedRoute : public ::testing::TestWithParam<NoRouteCase> {};

TEST_P(NoVerifiedRoute, RefusesGlobalModeWithTunBeforeAnythingIsCreated) {
  EngineEnv env;
  std::vector<base::IpAddr> addresses;
  for (const std::string& a : GetParam().addresses) addresses.push_back(ip(a));
  // Stays an empty list in the lookupFails case, where the error set on the next line decides.
  env.resolver.hosts[testLinkHost] = addresses;
  if (GetParam().lookupFails) env.resolver.error = platform::errors::lookupFailed;

  auto started = env.start(subscription(), RoutingOptions{"global", false, false});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), errors::noVerifiedDirectRoute) << started.error().text();
  // Exactly one lookup, for the bare host name without the link's scheme, port or path.
  EXPECT_THAT(env.resolver.lookups, ElementsAre(testLinkHost));
  EXPECT_EQ(env.processes.jobs, 0);
  EXPECT_EQ(env.processes.starts, 0);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

std::vector<std::string> publicAddresses(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("198.51.100." + std::to_string(i));
  return out;
}

// The first two cases hold private, loopback and link-local addresses in both IP versions. In
// tooMany the addresses are not of those kinds, so their number, 25, is what is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoVerifiedRoute,
    ::testing::Values(NoRouteCase{"privateOnly", {"10.1.2.3", "192.168.7.1", "fd00::7"}},
                      NoRouteCase{"localOnly", {"127.0.0.1", "fe80::1", "169.254.0.9"}},
                      NoRouteCase{"tooMany", publicAddresses(25)},
                      NoRouteCase{"lookupFails", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartEngine, GlobalModeWithTunDisabledNeedsNoControlRoute) {
  EngineEnv env;
  // The same kind of address that is refused above; with TUN off the start succeeds and the list
  // of control routes is simply empty.
  env.resolver.hosts[testLinkHost] = {ip("10.1.2.3")};
  auto started = env.start(subscription(), RoutingOptions{"global", false, true});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_THAT((*started)->controlRoutes, IsEmpty());
  EXPECT_EQ(coreConfig(**started).mode, "global");
}

TEST(StartEngine, ACoreExitingDuringStartupIsReportedAndStopSendsNothing) {
  EngineEnv env;
  auto started = env.start(subscription("x-double-exit-during-startup: 3\n"));
  ASSERT_FALSE(started);
  // The exit is reported as such and does not turn into the readiness timeout's tunnelDidNotStart.
  EXPECT_EQ(started.error(), errors::coreExitedDuringStartup);
  EXPECT_EQ(env.processes.starts, 1);
  // stop found the core gone: no PATCH, no kill.
  EXPECT_EQ(env.controller().count("PATCH", "/configs"), 0);
  EXPECT_EQ(env.processes.kills, 0);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

TEST(StartEngine, StopTwiceStopsOnceAndLeavesAClosedEngine) {
  EngineEnv env;
  auto started = env.start(subscription());
  ASSERT_TRUE(started) << started.error().text();
  Engine& e = **started;
  e.stop();
  e.stop();
  // The calls were not cleared after the start, so this one PATCH also shows that a start in rule
  // mode with TUN on sends none.
  EXPECT_EQ(env.controller().count("PATCH", "/configs"), 1);
  EXPECT_EQ(env.processes.kills, 1);
  EXPECT_TRUE(e.done->closed());

  const auto bg = base::Context::background();
  // A stopped engine can still be called: each change returns an error, and the readiness check
  // returns false.
  EXPECT_EQ(e.applyRouting(bg, RoutingOptions{"direct", false, false}), errors::couldNotStartCore);
  EXPECT_EQ(e.reload(bg, subscription()), errors::couldNotStartCore);
  EXPECT_EQ(e.selectProxy(bg, "Proxy", "node-b"), errors::couldNotStartCore);
  EXPECT_FALSE(e.configuredRouteReady(bg));
}

TEST(StartEngine, ACoreThatEndsByItselfIsCleanedUpAndStopThenSendsNothing) {
  EngineEnv env;
  auto started = env.start(subscription());
  ASSERT_TRUE(started) << started.error().text();
  Engine& e = **started;
  // Goes to the process directly and past stop, so the engine sees its core end without having
  // asked for it.
  e.process->kill();
  ASSERT_TRUE(waitDone(e));
  EXPECT_TRUE(e.context.done());
  // Checked without another wait: the runtime directory is removed before done is closed.
  EXPECT_THAT(env.dataEntries(), IsEmpty());
  EXPECT_FALSE(e.configuredRouteReady(base::Context::background()));
  // Drops the calls made so far, so that the empty list below speaks for stop alone.
  env.controller().clear();
  e.stop();
  EXPECT_THAT(env.controller().calls(), IsEmpty());
}

TEST(StartEngine, AnInvalidSubscriptionCreatesNothing) {
  EngineEnv env;
  // Readable YAML without a single node; it is refused before the job and the runtime directory
  // are made.
  auto started = env.start("proxies: []\n");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), errors::invalidConnectionProfile);
  EXPECT_EQ(env.processes.jobs, 0);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

TEST(StartEngine, AnEndedStartContextIsReturnedBeforeAnythingIsCreated) {
  EngineEnv env;
  auto ended = base::Context::withCancel(base::Context::background());
  ended.cancel();
  // Calls startEngine directly, because env.start takes no context from the test.
  auto started =
      engine::startEngine(env.ports(), ended.ctx, env.dir.path(), subscription(), testLink, {});
  ASSERT_FALSE(started);
  // The context's own error comes back unchanged, unlike applyRouting, which answers an ended
  // context with couldNotStartCore.
  EXPECT_EQ(started.error(), base::errors::canceled);
  EXPECT_EQ(env.processes.jobs, 0);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

// An install folder of its own: `geodata` is what the case leaves in it, and the core is there
// only when `withCore` is set.
std::string fakeInstall(const testsupport::TempDir& dir, std::vector<std::string> geodata,
                        bool withCore) {
  // The folder is made even when the list is empty, so a case differs only in the files it leaves
  // out.
  const std::string geo = dir.file("geodata");
  platform::systemPorts().files->createDirectories(geo);
  for (const std::string& name : geodata)
    testsupport::writeFileBytes(platform::joinPath(geo, name), "stand-in geodata\n");
  if (withCore) {
    const std::string core(engine::coreProgram);
    std::filesystem::copy_file(platform::joinPath(installDir(), core), dir.file(core));
  }
  // No file of this name is created; the tests need only the folder it points into.
  return dir.file("FerroWindVPN.exe");
}

TEST(StartEngine, MissingGeodataRemovesTheRuntimeDirectory) {
  testsupport::TempDir install;
  EngineEnv env;
  // ASN.mmdb is the one left out. The core is present, so nothing else can stop this start.
  env.system.executable = fakeInstall(install, {"GeoSite.dat", "GeoIP.dat", "geoip.metadb"}, true);
  auto started = env.start(subscription());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), errors::geodataUnavailable);
  // The geodata is put in place before the job is made, so the count is still zero.
  EXPECT_EQ(env.processes.jobs, 0);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

TEST(StartEngine, AMissingCoreProgramRemovesTheRuntimeDirectory) {
  testsupport::TempDir install;
  EngineEnv env;
  // All the geodata is there, which takes the start past that step to the missing program.
  env.system.executable =
      fakeInstall(install, {state::geodataFiles.begin(), state::geodataFiles.end()}, false);
  auto started = env.start(subscription());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), errors::couldNotStartCore);
  // The job is made before the core is started, so it exists although no process came of it.
  EXPECT_EQ(env.processes.jobs, 1);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

TEST(StartEngine, AFailedJobAssignmentKillsTheCoreAndRemovesEverything) {
  EngineEnv env;
  env.processes.assignError = base::newError("AssignProcessToJobObject: access denied");
  auto started = env.start(subscription());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), errors::couldNotStartCore);
  // The core was already started when the assignment failed. It is killed, since outside the job
  // it could outlive the client.
  EXPECT_EQ(env.processes.starts, 1);
  EXPECT_EQ(env.processes.kills, 1);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

TEST(StartEngine, ACoreThatNeverReachesTheWantedStateTimesOutAfterSixtySeconds) {
  // Declared before env, so it is destroyed after the environment that points to it.
  base::ManualClock clock;
  EngineEnv env;
  env.clock = &clock;
  const base::TimePoint begin = clock.now();
  // The start blocks until manual time moves, so it runs on its own thread while this one advances
  // the clock. Each manual second costs about 20 ms of real time, so sixty of them pass in little
  // more than a second. The time is taken inside the task, at the moment the start returns.
  auto result = std::async(std::launch::async, [&] {
    auto started = engine::startEngine(env.ports(), base::Context::background(), env.dir.path(),
                                       subscription("x-double-refuse-tun: true\n"), testLink, {});
    return std::make_pair(started ? base::Error() : started.error(), clock.now());
  });
  // Manual time moves on in one-second steps until the start gives up.
  while (result.wait_for(20ms) != std::future_status::ready) clock.advance(1s);
  auto [error, at] = result.get();
  EXPECT_EQ(error, errors::tunnelDidNotStart);
  EXPECT_GE(at - begin, engine::readinessTimeout);
  // More than one read shows that the start kept asking until the limit and did not give up at the
  // first unfit answer.
  EXPECT_GT(env.controller().count("GET", "/configs"), 1);
  EXPECT_EQ(env.processes.kills, 1);
  EXPECT_THAT(env.dataEntries(), IsEmpty());
}

TEST(CoreEnvironment, LeavesOutTheVariablesTheCoreWouldReadAsItsOwn) {
  // A name is what stands before the '=', compared without regard to case. Names that end in
  // "_proxy" or begin with "clash_" or "mihomo_" are dropped, as are SAFE_PATHS and
  // SKIP_SAFE_PATH_CHECK as whole names. So "PROXY" and "MIHOMO" stay for lack of the underscore,
  // "safe_paths_extra" is a different name, and in "A=b=c_PROXY" the name is just "A".
  const std::vector<std::string> client = {
      "PATH=/usr/bin",
      "https_proxy=http://10.0.0.1:3128",
      "No_Proxy=localhost",
      "HTTP_PROXY=http://10.0.0.1:3128",
      "PROXY=kept",
      "proxy_of_mine=kept",
      "CLASH_HOME=x",
      "clash_secret=x",
      "Mihomo_Config=x",
      "MIHOMO=kept",
      "SAFE_PATHS=x",
      "safe_paths_extra=kept",
      "SKIP_SAFE_PATH_CHECK=1",
      "=C:=C:\\kept",
      "_PROXY=x",
      "A=b=c_PROXY",
  };
  // ElementsAre also fixes the order: what is kept stays in the order of the input.
  EXPECT_THAT(engine::coreEnvironment(client),
              ElementsAre("PATH=/usr/bin", "PROXY=kept", "proxy_of_mine=kept", "MIHOMO=kept",
                          "safe_paths_extra=kept", "=C:=C:\\kept", "A=b=c_PROXY"));
}

#ifndef _WIN32
// The environment of a running process, from /proc.
std::vector<std::string> environmentOf(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  // The entries are separated by NUL characters and not by newlines, so a value that holds a
  // newline stays in one piece. A process that is gone gives an empty list.
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}
#endif

TEST(CoreEnvironment, TheCoreGetsTheClientsEnvironmentWithoutProxySettings) {
  // Set before the environment is read below, in mixed spellings, so that the filter has something
  // to drop and something to keep.
  testsupport::setEnv("https_proxy", "http://10.9.9.9:3128");
  testsupport::setEnv("No_Proxy", "localhost");
  testsupport::setEnv("PROXY", "plain");
  const auto environment = engine::coreEnvironment(platform::systemCoreProcesses().environment());
  EXPECT_THAT(environment, ::testing::Contains("PROXY=plain"));
  EXPECT_THAT(environment,
              ::testing::Not(::testing::Contains(::testing::StartsWith("https_proxy="))));

  EngineEnv env;
  auto started = env.start(subscription(), RoutingOptions{"rule", false, true});
  ASSERT_TRUE(started) << started.error().text();
  {
    std::lock_guard lock(env.processes.mu);
    // The launch must carry exactly the filtered list, with nothing added by the engine.
    EXPECT_EQ(env.processes.lastLaunch->environment, environment);
  }
#ifndef _WIN32
  std::uint32_t pid;
  {
    std::lock_guard lock(env.processes.mu);
    // The core just started is the last pid recorded.
    pid = env.processes.pids.back();
  }
  // Looks at the running process and not at the launch, which shows that the port passes on the
  // given environment and does not add the client's own.
  const auto seen = environmentOf(pid);
  EXPECT_THAT(seen, ::testing::Contains("PROXY=plain"));
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::StartsWith("https_proxy="))));
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::StartsWith("No_Proxy="))));
#endif
}

}  // namespace
}  // namespace enginetest
