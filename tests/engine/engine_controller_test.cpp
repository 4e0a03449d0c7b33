// The controller client against the stand-in core: requests and their limits, the groups, line
// selection and reload; and the pieces of the start that need no core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/yaml.h"
#include "engine/engine.h"
#include "engine_env.h"
#include "profile/errors.h"

namespace enginetest {
namespace {

using engine::Engine;
using engine::EngineConfig;
using engine::ProxySelector;
using engine::RoutingOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace errors = engine::errors;

// It carries no deadline of its own, so a time limit that a test sees on a call made with it was
// set by the engine.
const base::Context bg = base::Context::background();

// GoogleTest builds a new fixture for each test, so the environment, the recorded calls and the
// script start fresh. A test must call start() before answer(), because the controller client
// exists only once the engine has asked the environment for it.
class Controller : public ::testing::Test {
 protected:
  // Runs the engine with the environment's ports, then drops the requests made during the start,
  // so that counts in a test begin at zero. A failed start is recorded as a non-fatal failure and
  // gives null, which is why each caller asserts the pointer before using it.
  std::shared_ptr<Engine> start(const std::string& yaml,
                                const RoutingOptions& routing = {"rule", false, true}) {
    auto started = env.start(yaml, routing);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return nullptr;
    env.controller().clear();
    return *started;
  }
  // Cans the reply for one method and path, where the path includes any query string. Each call
  // replaces the script set before, so just one canned reply is in force at a time; other requests
  // get nullopt here and go on to the core. The lambda copies its arguments, as it runs long after
  // this method has returned.
  void answer(std::string method, std::string path, base::Result<CannedReply> reply) {
    env.controller().setScript([=](const Call& call) -> std::optional<base::Result<CannedReply>> {
      if (call.method == method && call.path == path) return reply;
      return std::nullopt;
    });
  }
  // As a fixture member it outlives the local engine pointer of a test, which matters because the
  // engine works on pointers into it.
  EngineEnv env;
};

// Neither the rest of the 2xx range nor a redirect counts as success: 201 and 302 must fail just
// like 401 and 500.
TEST_F(Controller, OnlyStatus200And204AreSuccess) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  struct Case {
    int status;
    bool ok;
  };
  for (Case c : {Case{200, true}, Case{204, true}, Case{201, false}, Case{302, false},
                 Case{401, false}, Case{500, false}}) {
    // The body is empty even for status 200, so patchRouting has to succeed without decoding a
    // reply.
    answer("PATCH", "/configs", CannedReply{c.status, ""});
    const base::Error got = e->patchRouting(bg, RoutingOptions{"rule", false, true});
    // A default-constructed error means success, which lets one comparison serve both outcomes.
    EXPECT_EQ(got, c.ok ? base::Error() : errors::controllerRequestFailed) << c.status;
    answer("GET", "/configs", CannedReply{c.status, R"({"mode":"rule"})"});
    auto config = e->configuration(bg);
    EXPECT_EQ(config.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(config.error(), errors::controllerRequestFailed);
    }
  }
}

// The transport error must compare equal to the one injected, while the decoding errors are
// checked by kind with base::is.
TEST_F(Controller, TransportAndDecodingErrorsComeBackUnchanged) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  const base::Error refused = base::Error::wrap(net::errors::transport, "connection refused");
  answer("GET", "/configs", base::fail(refused));
  EXPECT_EQ(e->configuration(bg).error(), refused);

  // The object breaks off after the comma, which is a syntax error. The next reply is well-formed
  // JSON whose mode is a number, so it fails later, on the type.
  answer("GET", "/configs", CannedReply{200, R"({"mode":"rule",)"});
  EXPECT_TRUE(base::is(e->configuration(bg).error(), base::jsonErrors::syntax));
  answer("GET", "/configs", CannedReply{200, R"({"mode":7})"});
  EXPECT_TRUE(base::is(e->configuration(bg).error(), base::jsonErrors::type));
}

TEST_F(Controller, RepliesAreReadThroughA2MiBLimit) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // 3 << 20 is 3145728 spaces, which puts "trailing" beyond the 2 MiB limit of 2097152 bytes. The
  // object at the front fits and must decode.
  const std::string value = R"({"mode":"global","mixed-port":7890})";
  // A value that fits is decoded whatever follows it; one that does not fit is cut off.
  answer("GET", "/configs", CannedReply{200, value + std::string(3 << 20, ' ') + "trailing"});
  auto config = e->configuration(bg);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->mode, "global");
  // The run of x alone is as long as the limit, so the text in front of it pushes the closing
  // quote and brace past the cut. What remains is an unfinished string and cannot be decoded.
  const std::string padded =
      R"({"mode":"global","pad":")" + std::string(engine::maxControllerReply, 'x') + R"("})";
  answer("GET", "/configs", CannedReply{200, padded});
  EXPECT_FALSE(e->configuration(bg));
}

TEST_F(Controller, EveryCallCarriesTheSecretAndADeadline) {
  auto e = start(subscription("tun: {route-exclude-address: []}\n"), {"rule", false, false});
  ASSERT_TRUE(e);
  // In a failure, "what" names the step. "limit" is the most time that a request of this step may
  // have left when it is sent.
  struct Step {
    const char* what;
    std::function<void()> run;
    base::Duration limit;
  };
  // The steps run in this order on one engine, so stop has to come last: the others need a running
  // core.
  const Step steps[] = {
      {"request", [&] { (void)e->request(bg, "GET", "/version", nullptr); },
       engine::requestTimeout},
      {"selectors", [&] { (void)e->selectors(bg); }, engine::requestTimeout},
      {"selectProxy", [&] { (void)e->selectProxy(bg, "Proxy", "node-b"); },
       engine::selectionTimeout},
      {"applyRouting",
       [&] {
         (void)e->applyRouting(bg, {"global", false, false});
       },
       engine::routingTimeout},
      {"stop", [&] { e->stop(); }, engine::cleanupTimeout},
  };
  const std::string bearer = "Bearer " + std::string(e->secret.view());
  for (const Step& step : steps) {
    // Without this, requests of an earlier step would be measured against the limit of the present
    // one.
    env.controller().clear();
    step.run();
    const std::vector<Call> calls = env.controller().calls();
    // If a step sent nothing, the loop below would pass without checking anything.
    EXPECT_FALSE(calls.empty()) << step.what;
    for (const Call& call : calls) {
      EXPECT_EQ(call.authorization, bearer) << step.what;
      // Fatal, because the next line dereferences the optional.
      ASSERT_TRUE(call.timeLeft) << step.what << " " << call.path;
      // Not an equality: some of the limit may have passed between setting the deadline and
      // sending the request.
      EXPECT_LE(*call.timeLeft, step.limit) << step.what << " " << call.path;
      // The JSON content type goes with a body only; a request without one must carry no such
      // header.
      EXPECT_EQ(call.contentType, call.body.empty() ? "" : "application/json") << call.path;
    }
  }
}

// Walks one profile through the filter: "secret" goes because it is hidden, "auto" because it is
// not a select group, and GLOBAL stays although it is hidden. A second profile then shows when
// GLOBAL goes too.
TEST_F(Controller, GroupsAreTheVisibleSelectorsSortedByName) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  std::string yaml = R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: pa}
  - {name: node-b, type: ss, server: b.invalid, port: 8388, cipher: aes-128-gcm, password: pb}
proxy-groups:
  - {name: zeta, type: select, proxies: [node-a, node-b]}
  - {name: Proxy, type: select, proxies: [node-a, node-b]}
  - {name: secret, type: select, hidden: true, proxies: [node-a, node-b]}
  - {name: auto, type: url-test, proxies: [node-a, node-b], url: 'http://127.0.0.1:9/'}
  - {name: "线路", type: select, proxies: [node-b, node-a]}
  - {name: Alpha, type: select, proxies: [DIRECT]}
  - {name: GLOBAL, type: select, hidden: true, proxies: [Proxy, DIRECT]}
rules: ['MATCH,Proxy']
x-double-delays: {node-a: 120, node-b: fail}
)";
  // These calls return an error value that is false when empty, so ASSERT_FALSE here means that
  // the call succeeded.
  ASSERT_FALSE(e->reload(bg, yaml));
  // A delay test leaves a history with node-a's delay, the member "Proxy" uses.
  ASSERT_FALSE(e->request(
      bg, "GET", "/group/Proxy/delay?timeout=6500&url=http%3A%2F%2F127.0.0.1%3A9%2F", nullptr));
  auto groups = e->selectors(bg);
  ASSERT_TRUE(groups) << groups.error().text();
  std::vector<std::string> names;
  for (const ProxySelector& g : *groups) names.push_back(g.name);
  // The order is by bytes, not by language: capitals come before lower case, so "Proxy" precedes
  // "zeta", and "线路" is last because its first UTF-8 byte, 0xE7, is above "z", 0x7A.
  EXPECT_THAT(names, ElementsAre("Alpha", "GLOBAL", "Proxy", "zeta", "线路"));
  for (const ProxySelector& g : *groups) {
    EXPECT_EQ(g.type, "Selector");
    if (g.name == "Proxy") {
      EXPECT_EQ(g.now, "node-a");
      EXPECT_THAT(g.all, ElementsAre("node-a", "node-b"));
      // The delay belongs to the member in use: "Proxy" is on node-a, for which x-double-delays
      // gives 120.
      EXPECT_EQ(g.delay, 120);
    }
    if (g.name == "线路") {
      // This group lists node-b first and so uses it. Its delay is set to fail, and a member
      // without a measured delay is reported as 0.
      EXPECT_EQ(g.delay, 0);
    }
    if (g.name == "GLOBAL") {
      EXPECT_TRUE(g.hidden);
    }
  }

  // A GLOBAL with a single member is no choice.
  ASSERT_FALSE(e->reload(bg, R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: pa}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, DIRECT]}
  - {name: GLOBAL, type: select, proxies: [Proxy]}
rules: ['MATCH,Proxy']
)"));
  groups = e->selectors(bg);
  ASSERT_TRUE(groups);
  // Fatal, since the next line indexes the first element.
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].name, "Proxy");
}

TEST_F(Controller, GroupsFollowTheCoresOwnGlobalGroup) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // subscription() declares just Proxy and Other, so the GLOBAL expected below is one the core
  // adds by itself.
  auto groups = e->selectors(bg);
  ASSERT_TRUE(groups) << groups.error().text();
  std::vector<std::string> names;
  for (const ProxySelector& g : *groups) names.push_back(g.name);
  EXPECT_THAT(names, ElementsAre("GLOBAL", "Other", "Proxy"));
}

// Goes through one choice that works and three that fail: an unknown group, a member the group
// does not have, and a change that the core does not confirm.
TEST_F(Controller, ALineIsSelectedOnlyWhenTheCoreOffersAndReportsIt) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->selectProxy(bg, "Proxy", "node-b"));
  // Only lines picked through selectProxy are remembered. "Other" also has a current member in the
  // core but does not appear.
  EXPECT_EQ(e->currentChoices(), (std::map<std::string, std::string>{{"Proxy", "node-b"}}));
  base::Json now;
  // Asks the core itself, so the check does not rest on what the engine remembers.
  ASSERT_FALSE(e->request(bg, "GET", "/proxies/Proxy", &now));
  EXPECT_EQ(now["now"], "node-b");

  EXPECT_EQ(e->selectProxy(bg, "Nope", "node-a"), errors::invalidConnectionProfile);
  // The members of "Other" are DIRECT and node-a; node-b exists in the profile but is not offered
  // by this group.
  EXPECT_EQ(e->selectProxy(bg, "Other", "node-b"), errors::invalidConnectionProfile);
  // Only the GET of the group is canned. It goes on reporting node-b after node-c was asked for,
  // and this mismatch has to surface as an error.
  answer("GET", "/proxies/Proxy", CannedReply{200, R"({"name":"Proxy","now":"node-b"})"});
  EXPECT_EQ(e->selectProxy(bg, "Proxy", "node-c"), errors::couldNotStartCore);
  // The failed attempt must leave the earlier choice in place, since the remembered lines are what
  // a reload puts back.
  EXPECT_EQ(e->currentChoices(), (std::map<std::string, std::string>{{"Proxy", "node-b"}}));
}

// An unescaped "/" would split the name into two path segments and a "?" would start a query. The
// space becomes %20, "/" %2F and "?" %3F, while the two Chinese characters become their three
// UTF-8 bytes each.
TEST_F(Controller, GroupNamesAreEscapedAsPathSegments) {
  auto e = start(R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: pa}
proxy-groups:
  - {name: "A B/线路?", type: select, proxies: [DIRECT, node-a]}
rules: ['MATCH,DIRECT']
)");
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->selectProxy(bg, "A B/线路?", "node-a"));
  EXPECT_EQ(env.controller().count("PUT", "/proxies/A%20B%2F%E7%BA%BF%E8%B7%AF%3F"), 1);
}

TEST_F(Controller, AReloadPutsTheRememberedLinesBackAndForgetsVanishedOnes) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->selectProxy(bg, "Proxy", "node-b"));
  ASSERT_FALSE(e->selectProxy(bg, "Other", "node-a"));
  // Drops the two selections above, so that calls[0] below is the first request of the reload and
  // the PUT counts cover the reload alone.
  env.controller().clear();

  // node-a leaves "Other"; "Proxy" keeps node-b but starts over on its first member.
  const std::string refreshed = R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: pa}
  - {name: node-b, type: ss, server: b.invalid, port: 8388, cipher: aes-128-gcm, password: pb}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b]}
  - {name: Other, type: select, proxies: [DIRECT, node-b]}
rules: ['MATCH,Proxy']
)";
  ASSERT_FALSE(e->reload(bg, refreshed));
  // Two lines were remembered before. "Other" no longer offers node-a, so its entry is removed
  // instead of being tried again at the next reload.
  EXPECT_EQ(e->currentChoices(), (std::map<std::string, std::string>{{"Proxy", "node-b"}}));
  auto groups = e->selectors(bg);
  ASSERT_TRUE(groups);
  for (const ProxySelector& g : *groups) {
    if (g.name == "Proxy") {
      EXPECT_EQ(g.now, "node-b");
    }
    if (g.name == "Other") {
      // Nothing is put back here, so the group stays on the first member of its new list.
      EXPECT_EQ(g.now, "DIRECT");
    }
  }
  const std::vector<Call> calls = env.controller().calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].path, "/configs?force=true");
  // The new configuration travels inside the request body, as a JSON string under "payload".
  EXPECT_TRUE(calls[0].body.starts_with(R"({"payload":")"));
  // One PUT restores node-b. The zero for "Other" shows that a vanished line is dropped without
  // asking the core.
  EXPECT_EQ(env.controller().count("PUT", "/proxies/Proxy"), 1);
  EXPECT_EQ(env.controller().count("PUT", "/proxies/Other"), 0);
  // A run in rule mode needs no PATCH after the reload; the run in global mode in the next test
  // expects exactly one.
  EXPECT_EQ(env.controller().count("PATCH", "/configs"), 0);
}

TEST_F(Controller, AReloadKeepsTheModeTheRunsPortsAndSecret) {
  auto e = start(subscription(), RoutingOptions{"global", false, false});
  ASSERT_TRUE(e);
  // The new subscription brings a port and a secret of its own. Both must give way to the values
  // of the run, or the engine would lose touch with its core.
  ASSERT_FALSE(e->reload(bg, subscription("log-level: debug\nmixed-port: 1\nsecret: other\n")));
  // start() has cleared the startup requests, so this one PATCH belongs to the reload and brings
  // the global mode back.
  EXPECT_EQ(env.controller().count("PATCH", "/configs"), 1);
  const EngineConfig config = coreConfig(*e);
  EXPECT_EQ(config.mode, "global");
  EXPECT_EQ(config.mixedPort, e->mixedPort);
  EXPECT_TRUE(config.tun.enable);
  EXPECT_TRUE(e->configuredRouteReady(bg));
}

TEST_F(Controller, AReloadThatCannotBePreparedReturnsThePreparationsError) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // The preparation runs before anything is sent, so a profile that fails there leaves the running
  // core untouched, as the empty call list shows.
  EXPECT_EQ(e->reload(bg, "rules: []\n"), profile::errors::incompleteConfiguration);
  EXPECT_THAT(env.controller().calls(), IsEmpty());
}

TEST_F(Controller, AReloadTheCoreRefusesIsAnError) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // The script compares the whole path, so the query has to be spelled out. The canned 400 also
  // keeps this PUT from reaching the core.
  answer("PUT", "/configs?force=true", CannedReply{400, R"({"message":"bad"})"});
  EXPECT_EQ(e->reload(bg, subscription()), errors::controllerRequestFailed);
}

// The name origin.test is not expected to resolve. The core maps origin.test:80 to the local
// server through x-double-remap, so the expected body can arrive only if the probe's request went
// through the core.
TEST_F(Controller, TheProbeClientGoesThroughTheCoresMixedPort) {
  httplib::Server origin;
  origin.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("through the core", "text/plain");
  });
  // Binding comes before the thread starts, because the port has to be known for the subscription
  // below.
  const int originPort = origin.bind_to_any_port("127.0.0.1");
  ASSERT_GT(originPort, 0);
  // Set once listening has ended. It frees the wait in the destructor below when the server
  // stopped, or never managed to run, before is_running() was seen as true.
  std::atomic<bool> served{false};
  std::thread serving([&] {
    origin.listen_after_bind();
    served = true;
  });
  // Stopped and joined on every way out: a failed assertion returns early, and a thread left
  // joinable would end the whole test program.
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    std::atomic<bool>& served;
    ~Stop() {
      // A stop before the server runs would be lost, and the join would wait for ever.
      while (!server.is_running() && !served) std::this_thread::sleep_for(1ms);
      server.stop();
      thread.join();
    }
  } stop{origin, serving, served};
  // Declared after "stop", so this pointer is released first and the origin server is still up at
  // that moment.
  auto e = start(
      subscription("x-double-remap: {'origin.test:80': " + std::to_string(originPort) + "}\n"));
  ASSERT_TRUE(e);
  net::Request request;
  request.url = "http://origin.test/";
  // Measured in real time, as a true network exchange is awaited; the 20 s turn a hang into a
  // failed test.
  auto bound = base::Context::withTimeout(bg, base::realClock(), 20s);
  auto response = e->probe->send(bound.ctx, std::move(request));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  auto body = response->body->readAll(1024);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->view(), "through the core");
}

// Without a core.

TEST(DecodeEngineConfig, MatchesMembersRegardlessOfCaseAndRefusesWrongTypes) {
  // Keys match whatever their case, so "MODE" and "Mixed-Port" are found, and the unknown member
  // "x" is ignored.
  auto config = engine::decodeEngineConfig(*base::parseJson(
      R"({"MODE":"global","Mixed-Port":7890,"Tun":{"ENABLE":true,"device":"Ferrowind"},"x":1})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mode, "global");
  EXPECT_EQ(config->mixedPort, 7890);
  EXPECT_TRUE(config->tun.enable);
  EXPECT_EQ(config->tun.device, "Ferrowind");
  // Each text is valid JSON, so the refusal comes from the decoding and not from the parser. A
  // port given as the string "7890" is not converted, and an array is no configuration.
  for (const char* bad : {R"({"mode":1})", R"({"mixed-port":"7890"})", R"({"tun":"on"})",
                          R"({"tun":{"enable":"yes"}})", R"([])"})
    EXPECT_FALSE(engine::decodeEngineConfig(*base::parseJson(bad))) << bad;
}

TEST(IsTunUp, NeedsTheNamedInterfaceExactlyAndUp) {
  FakeInterfaces interfaces;
  interfaces.interfaces = {{"Ferrowind", true}, {"down0", false}, {"lo", true}};
  struct Case {
    bool enable;
    const char* device;
    bool up;
  };
  // Each failing case breaks one condition: tun switched off in the configuration, no device name,
  // a name that differs only in case, an interface that is down, and one that does not exist.
  for (Case c :
       {Case{true, "Ferrowind", true}, Case{false, "Ferrowind", false}, Case{true, "", false},
        Case{true, "ferrowind", false}, Case{true, "down0", false}, Case{true, "missing", false}}) {
    EngineConfig config;
    config.tun = {c.enable, c.device};
    EXPECT_EQ(engine::isTunUp(interfaces, config), c.up) << c.device << " " << c.enable;
  }
  // The list still holds "Ferrowind" as up, but the fake reports the error first. An interface
  // list that cannot be read counts as not up.
  interfaces.error = base::newError("GetAdaptersAddresses failed");
  EngineConfig config;
  config.tun = {true, "Ferrowind"};
  EXPECT_FALSE(engine::isTunUp(interfaces, config));
}

// The addresses stand in the order in which the resolver returns them, and the routes in the order
// expected back.
struct RouteCase {
  const char* name;
  std::vector<std::string> addresses;
  std::vector<std::string> routes;
};

class ControlRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ControlRoutes, KeepOnlyPublicAddressesAsSingleAddressPrefixes) {
  FakeResolver resolver;
  std::vector<base::IpAddr> addresses;
  for (const std::string& a : GetParam().addresses) {
    base::IpAddr addr = ip(a);
    // The zone is set separately from the address. For "2001:db8::5%eth0" the part before "%" is
    // parsed and then given the zone eth0.
    if (a.find('%') != std::string::npos) addr = ip(a.substr(0, a.find('%'))).withZone("eth0");
    addresses.push_back(addr);
  }
  resolver.hosts[testLinkHost] = addresses;
  // This clock does not move by itself, so the deadline can be compared exactly below.
  base::ManualClock clock;
  auto routes = engine::resolveControlRoutes(resolver, clock, bg, testLink);
  EXPECT_EQ(routes, GetParam().routes);
  // Checks that one lookup was made, and guards the index in the next lines.
  ASSERT_EQ(resolver.deadlines.size(), 1u);
  ASSERT_TRUE(resolver.deadlines[0]);
  EXPECT_EQ(*resolver.deadlines[0] - clock.now(), engine::controlRouteLookupTimeout);
}

std::vector<std::string> numbered(const std::string& prefix, int n, const std::string& suffix) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i) + suffix);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRoutes,
    ::testing::Values(RouteCase{"publicInOrderWithoutRepeats",
                                {"203.0.113.9", "2001:db8::1", "203.0.113.9", "::ffff:198.51.100.4",
                                 "198.51.100.4"},
                                {"203.0.113.9/32", "2001:db8::1/128", "198.51.100.4/32"}},
                      RouteCase{"privateAndLocalDropped",
                                {"10.0.0.1", "172.16.5.5", "192.168.0.1", "fd12::1", "fc00::1",
                                 "127.0.0.1", "::1", "169.254.1.1", "fe80::1", "0.0.0.0",
                                 "224.0.0.1", "ff02::1", "255.255.255.255", "203.0.113.1"},
                                {"203.0.113.1/32"}},
                      RouteCase{
                          "zonedDropped", {"2001:db8::5%eth0", "2001:db8::6"}, {"2001:db8::6/128"}},
                      RouteCase{"twentyFourKept", numbered("198.51.100.", 24, ""),
                                numbered("198.51.100.", 24, "/32")},
                      RouteCase{"twentyFiveGiveNone", numbered("198.51.100.", 25, ""), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlRoutesLookup, NoRouteWithoutAValidLinkOrAnAnswer) {
  FakeResolver resolver;
  resolver.hosts[testLinkHost] = {ip("203.0.113.7")};
  base::ManualClock clock;
  // The links differ from a valid one in the scheme, the host or the missing port. The resolver
  // could answer, yet the empty list of lookups shows that a link is checked before a name is
  // looked up.
  for (const char* bad :
       {"http://sub1.ferrowind.example:31877/sub/x", "https://other.example:31877/sub/x",
        "https://sub1.ferrowind.example/sub/x"})
    EXPECT_THAT(engine::resolveControlRoutes(resolver, clock, bg, bad), IsEmpty()) << bad;
  EXPECT_THAT(resolver.lookups, IsEmpty());
  resolver.error = platform::errors::lookupFailed;
  EXPECT_THAT(engine::resolveControlRoutes(resolver, clock, bg, testLink), IsEmpty());
}

// Long enough to be accepted by the preparation, unlike the "short" used in the last test.
const std::string secret64(64, 'a');

// Returns a copy of the node, so the result stays usable after the parsed tree is gone. A profile
// without a tun section gives an empty node.
base::YamlNode preparedTun(const base::SecretBuffer& prepared) {
  auto tree = base::parseYamlMap(prepared.view());
  EXPECT_TRUE(tree);
  return tree && tree->find("tun") ? *tree->find("tun") : base::YamlNode();
}

// Keeps the order of the list, which the tests compare; a missing key gives an empty result.
std::vector<std::string> excluded(const base::YamlNode& tun) {
  std::vector<std::string> out;
  if (const base::YamlNode* list = tun.find("route-exclude-address"))
    for (const base::YamlNode& item : list->items()) out.push_back(item.text());
  return out;
}

TEST(PrepareWindowsProfile, AddsTheControlRoutesToTheTunExclusions) {
  const auto options = engine::windowsPrepareOptions(40001, secret64, 40002, false);
  const std::string yaml =
      subscription("tun: {route-exclude-address: [10.0.0.0/8, 203.0.113.7/32]}\n");
  const std::vector<std::string> routes = {"203.0.113.7/32", "2001:db8::1/128"};
  auto prepared = engine::prepareWindowsProfile(yaml, routes, options);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_THAT(excluded(preparedTun(*prepared)),
              ElementsAre("10.0.0.0/8", "203.0.113.7/32", "2001:db8::1/128"));

  // This subscription has no tun section, so the exclusion list has to be created.
  auto fresh = engine::prepareWindowsProfile(subscription(), routes, options);
  ASSERT_TRUE(fresh);
  EXPECT_THAT(excluded(preparedTun(*fresh)), ElementsAre("203.0.113.7/32", "2001:db8::1/128"));
  // Adding routes must not lose what the preparation wrote: the secret, the controller address
  // with port 40001 and the log level are still there.
  auto tree = base::parseYamlMap(fresh->view());
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->find("secret")->text(), secret64);
  EXPECT_EQ(tree->find("external-controller")->text(), "127.0.0.1:40001");
  EXPECT_EQ(tree->find("log-level")->text(), "info");
}

TEST(PrepareWindowsProfile, WithoutRoutesItIsThePreparationItself) {
  const auto options = engine::windowsPrepareOptions(40001, secret64, 40002, true);
  auto prepared = engine::prepareWindowsProfile(subscription(), {}, options);
  auto plain = profile::Prepare(subscription(), options);
  ASSERT_TRUE(prepared && plain);
  // With no routes the two outputs must agree byte for byte.
  EXPECT_EQ(prepared->view(), plain->view());

  const std::vector<std::string> routes = {"203.0.113.7/32"};
  // Only the secret differs from the options that worked above, so the error comes from the
  // preparation and is passed on even though there are routes to add.
  EXPECT_EQ(engine::prepareWindowsProfile(
                subscription(), routes, engine::windowsPrepareOptions(40001, "short", 40002, false))
                .error(),
            profile::errors::invalidParameters);
}

}  // namespace
}  // namespace enginetest
