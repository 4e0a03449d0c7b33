// Routing changes on a running stand-in core: mode and TUN through the controller, the system
// proxy through the state layer (a fake registry, and under Windows a real scratch key).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine.h"
#include "engine_env.h"
#include "state/system_proxy.h"

namespace enginetest {
namespace {

using engine::Engine;
using engine::RoutingOptions;
using ::testing::IsEmpty;
namespace errors = engine::errors;

// Changes the routing of a running engine with applyRouting and compares what follows on three
// sides: the calls recorded at the controller, the proxy values in the registry, and the routing
// the engine and the core report. The fixture starts the engine and drops the calls of the start,
// so the calls a test sees belong to its own change. Refused or failed changes must leave the
// earlier routing in force, or end the core when it cannot be restored.
const base::Context bg = base::Context::background();

// The journal lies in the data directory while the engine holds the system proxy and is gone once
// the earlier setting is back.
bool journalExists(EngineEnv& env) {
  return testsupport::fileExists(env.dir.file(std::string(state::proxyJournalFileName)));
}

std::string owned(const Engine& e) {
  return "127.0.0.1:" + std::to_string(e.mixedPort);
}

class Routing : public ::testing::TestWithParam<Backend> {
 protected:
  // Returns null after recording the failure, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. Tests therefore check the pointer with ASSERT_TRUE before using
  // it.
  std::shared_ptr<Engine> start(const std::string& yaml, const RoutingOptions& routing = {}) {
    auto started = env.start(yaml, routing);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return nullptr;
    env.controller().clear();
    return *started;
  }
  // Outlives the engine pointer in a test body, which matters because the engine works on the
  // ports held here.
  EngineEnv env{GetParam()};
};

TEST_P(Routing, ARepeatOfTheRoutingInForceSendsAndTouchesNothing) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  const int writes = env.registryWrites;
  EXPECT_FALSE(e->applyRouting(bg, RoutingOptions{"rule", false, false}));
  // The empty mode is no change either while "rule" is in force.
  EXPECT_FALSE(e->applyRouting(bg, RoutingOptions{"", false, false}));
  EXPECT_THAT(env.controller().calls(), IsEmpty());
  EXPECT_EQ(env.registryWrites, writes);
}

TEST_P(Routing, SwitchingOnlyTheSystemProxySendsNoPatchAndFollowsWindows) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // Mode and TUN are the same as at the start, so only the proxy half of the routing differs and
  // the core needs no call.
  ASSERT_FALSE(e->applyRouting(bg, RoutingOptions{"rule", true, false}));
  EXPECT_THAT(env.controller().calls(), IsEmpty());
  EXPECT_EQ(proxyServer(env), owned(*e));
  EXPECT_EQ(proxyEnable(env), 1u);
  EXPECT_TRUE(journalExists(env));
  EXPECT_EQ(e->currentRouting(), (RoutingOptions{"rule", true, false}));

  // Windows still points at the core: nothing to do.
  const int writes = env.registryWrites;
  ASSERT_FALSE(e->applyRouting(bg, RoutingOptions{"rule", true, false}));
  EXPECT_EQ(env.registryWrites, writes);

  // Someone else took the setting: it is pointed at the core again.
  env.registry->setString(state::proxyServerValue, "10.0.0.1:8080");
  // The options equal those in force, yet the value is written: with the system proxy on, a repeat
  // is judged by the registry and not by the remembered options alone.
  ASSERT_FALSE(e->applyRouting(bg, RoutingOptions{"rule", true, false}));
  EXPECT_EQ(proxyServer(env), owned(*e));

  // Off again: the setting found before the last change comes back.
  ASSERT_FALSE(e->applyRouting(bg, RoutingOptions{"rule", false, false}));
  EXPECT_EQ(proxyServer(env), "10.0.0.1:8080");
  EXPECT_FALSE(journalExists(env));
  EXPECT_THAT(env.controller().calls(), IsEmpty());
}

TEST_P(Routing, SwitchingTheModeOrTunSendsOnePatchAndOneReadinessRead) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->applyRouting(bg, RoutingOptions{"global", false, false}));
  std::vector<Call> calls = env.controller().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "PATCH");
  // The patch carries mode and TUN together even when only one changes. The third routing option
  // switches TUN off, so its false appears here as "enable":true.
  EXPECT_EQ(calls[0].body, R"({"mode":"global","tun":{"enable":true}})");
  EXPECT_EQ(calls[0].contentType, "application/json");
  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_EQ(calls[1].path, "/configs");

  env.controller().clear();
  ASSERT_FALSE(e->applyRouting(bg, RoutingOptions{"direct", false, true}));
  calls = env.controller().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"mode":"direct","tun":{"enable":false}})");
  // This sends a GET of its own, which does not disturb the counts above because calls is a copy
  // taken earlier.
  const engine::EngineConfig config = coreConfig(*e);
  EXPECT_EQ(config.mode, "direct");
  EXPECT_FALSE(config.tun.enable);
  EXPECT_EQ(e->currentRouting(), (RoutingOptions{"direct", false, true}));
}

TEST_P(Routing, ModesOtherThanTheThreeAreRefusedBeforeAnythingIsSent) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // The comparison is exact: case matters and a leading space is not trimmed.
  for (const char* mode : {"Global", "RULE", "proxy", " rule"}) {
    EXPECT_EQ(e->applyRouting(bg, RoutingOptions{mode, false, false}),
              errors::invalidConnectionProfile)
        << mode;
  }
  EXPECT_THAT(env.controller().calls(), IsEmpty());
  EXPECT_EQ(e->currentRouting(), (RoutingOptions{"rule", false, false}));
}

TEST_P(Routing, ACoreThatRefusesTheChangeIsRolledBack) {
  // Started with TUN off, because this core refuses TUN and a start that asked for it would not
  // become ready.
  auto e = start(subscription("x-double-refuse-tun: true\n"), RoutingOptions{"rule", false, true});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->applyRouting(bg, RoutingOptions{"global", false, false}), errors::tunnelDidNotStart);
  const std::vector<Call> calls = env.controller().calls();
  // The refused change, the patch back to the old routing, and the read that confirms it. The
  // refused patch is not followed by a read of its own.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body, R"({"mode":"global","tun":{"enable":true}})");
  EXPECT_EQ(calls[1].body, R"({"mode":"rule","tun":{"enable":false}})");
  EXPECT_EQ(calls[2].path, "/configs");
  EXPECT_EQ(e->currentRouting(), (RoutingOptions{"rule", false, true}));
  EXPECT_EQ(coreConfig(*e).mode, "rule");
  EXPECT_TRUE(e->configuredRouteReady(bg));
  // The rollback succeeded, so the core goes on running.
  EXPECT_EQ(env.processes.kills, 0);
}

TEST_P(Routing, AFailedRollbackKillsTheCore) {
  auto e = start(subscription(), RoutingOptions{"rule", false, true});
  ASSERT_TRUE(e);
  env.controller().setScript([](const Call& call) -> std::optional<base::Result<CannedReply>> {
    // Answers every PATCH, so the change and its rollback both fail; other calls still reach the
    // core.
    if (call.method == "PATCH") return CannedReply{500, R"({"message":"Body invalid"})"};
    return std::nullopt;
  });
  EXPECT_EQ(e->applyRouting(bg, RoutingOptions{"direct", false, true}), errors::tunnelDidNotStart);
  // The core's state is no longer known, so it is ended. Waiting for done comes before the kill
  // count is read.
  EXPECT_TRUE(waitDone(*e));
  EXPECT_EQ(env.processes.kills, 1);
}

TEST_P(Routing, ASystemProxyThatCannotBeSetRollsTheCoreBack) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // Set after the start, so that it meets only the change below: with an automatic configuration
  // URL present the engine does not take the system proxy.
  env.registry->setString(state::autoConfigUrlValue, "http://wpad.example/proxy.pac");
  EXPECT_EQ(e->applyRouting(bg, RoutingOptions{"global", true, false}), errors::systemProxyFailed);
  EXPECT_EQ(e->currentRouting(), (RoutingOptions{"rule", false, false}));
  EXPECT_EQ(coreConfig(*e).mode, "rule");
  // Neither a proxy value nor a journal is left over from the attempt.
  EXPECT_EQ(proxyServer(env), std::nullopt);
  EXPECT_FALSE(journalExists(env));
}

TEST_P(Routing, GlobalModeWithTunNeedsAControlRoute) {
  // Has to be set before the start, which does the lookup. A private address yields no control
  // route, but a start in rule mode accepts that.
  env.resolver.hosts[testLinkHost] = {ip("192.168.1.10")};
  auto e = start(subscription());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->applyRouting(bg, RoutingOptions{"global", false, false}),
            errors::noVerifiedDirectRoute);
  EXPECT_THAT(env.controller().calls(), IsEmpty());
  // The same mode passes with TUN off, so it is the combination that needs the route.
  EXPECT_FALSE(e->applyRouting(bg, RoutingOptions{"global", false, true}));
}

TEST_P(Routing, AnEndedContextChangesNothing) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  auto ended = base::Context::withCancel(bg);
  ended.cancel();
  // The caller gets the engine's own error here and not the context's canceled.
  EXPECT_EQ(e->applyRouting(ended.ctx, RoutingOptions{"global", true, false}),
            errors::couldNotStartCore);
  EXPECT_THAT(env.controller().calls(), IsEmpty());
  EXPECT_EQ(proxyServer(env), std::nullopt);
}

TEST_P(Routing, StartingWithTheSystemProxyOwnsItAndStopGivesItBack) {
  // An expandable string with the proxy switched off: giving it back must restore the value's type
  // and the disabled state as well as the text.
  env.registry->setString(state::proxyServerValue, "proxy.corp:8080", platform::regExpandSz);
  env.registry->setDword(state::proxyEnableValue, 0);
  auto e = start(subscription(), RoutingOptions{"rule", true, true});
  ASSERT_TRUE(e);
  EXPECT_EQ(proxyServer(env), owned(*e));
  EXPECT_EQ(proxyEnable(env), 1u);

  e->stop();
  EXPECT_EQ(proxyServer(env), "proxy.corp:8080");
  EXPECT_EQ(env.registry->get(state::proxyServerValue)->type, platform::regExpandSz);
  EXPECT_EQ(proxyEnable(env), 0u);
  EXPECT_FALSE(journalExists(env));
}

// The TEST_P bodies run only through this instantiation, once for each backend that backends()
// returns.
INSTANTIATE_TEST_SUITE_P(Backends, Routing, ::testing::ValuesIn(backends()), backendName);

}  // namespace
}  // namespace enginetest
