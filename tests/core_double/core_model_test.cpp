// The stand-in core's own logic in-process: reading configurations, rule matching, routes and
// chains, the proxies reply, delay tests with a fake probe, and the log hub.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core-double/config.h"
#include "core-double/core.h"
#include "core-double/delay.h"
#include "core-double/dns.h"
#include "core-double/log_hub.h"
#include "core-double/rules.h"

namespace coredouble {
namespace {

using namespace std::chrono_literals;

// Member order matters here. Each group starts on its first member, so the tests below expect
// a.test to leave through Proxy, then Auto, then node-b, and blocked.example through Block to
// REJECT. Several tests append more top-level YAML, which works because the text ends with a
// newline after the last rule.
constexpr const char* baseConfig = R"(mode: rule
external-controller: 127.0.0.1:29090
secret: s
mixed-port: 27890
proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 1, cipher: aes-128-gcm, password: p}
  - {name: node-b, type: trojan, server: b.invalid, port: 1, password: p}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, node-a, DIRECT]}
  - {name: Auto, type: url-test, proxies: [node-b, node-a]}
  - {name: Block, type: select, proxies: [REJECT, DIRECT]}
rules:
  - DOMAIN-SUFFIX,test,Proxy
  - DOMAIN,blocked.example,Block
  - MATCH,DIRECT
)";

// A failed parse is reported through EXPECT and a default CoreConfig comes back, so the calling
// test runs on and fails in its later checks too. The error text is only read when the expectation
// fails.
CoreConfig mustParse(const std::string& yaml) {
  auto config = parseConfig(yaml);
  EXPECT_TRUE(config) << config.error().text();
  return config ? *config : CoreConfig{};
}

// Works like mustParse for JSON text: a parse failure marks the test as failed and yields a
// default value instead of dereferencing an empty result.
base::Json mustJson(const std::string& text) {
  auto json = base::parseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : base::Json();
}

// Each row carries one defect, and parseConfig must turn it into an invalidConfig error whose text
// contains the row's fragment. The fragment ties the row to its own cause, so a configuration
// refused for some unrelated reason still fails the test.
TEST(CoreDoubleConfig, RefusesWhatTheCoreRefuses) {
  // A valid list with the single proxy a. The indentation lets a row either continue the list with
  // another two-space item, as the duplicate row does, or start a new top-level key after it.
  const std::string proxies =
      "proxies:\n  - {name: a, type: ss, server: s, port: 1, cipher: c, password: p}\n";
  struct Case {
    const char* name;
    std::string yaml;
    const char* says;
  } cases[] = {
      {"not a map", "- a\n- b\n", "not a map"},
      {"not YAML", "a: [\n", "yaml"},
      {"unknown mode", "mode: sideways\n", "unknown mode"},
      {"unknown proxy kind", "proxies:\n  - {name: a, type: warp}\n", "unsupport proxy type: warp"},
      {"proxy without name", "proxies:\n  - {type: ss}\n", "missing name"},
      {"duplicate proxy", proxies + "  - {name: a, type: ss}\n", "duplicate name"},
      {"proxy named like a built-in", "proxies:\n  - {name: DIRECT, type: ss}\n", "duplicate name"},
      {"missing member", proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [b]}\n",
       "'b' not found"},
      {"empty group", proxies + "proxy-groups:\n  - {name: g, type: select, proxies: []}\n",
       "missing"},
      {"unknown group kind", proxies + "proxy-groups:\n  - {name: g, type: best, proxies: [a]}\n",
       "unsupported group type"},
      {"group loop",
       proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [h]}\n"
                 "  - {name: h, type: select, proxies: [g]}\n",
       "loop is detected"},
      {"rule to nowhere", proxies + "rules: ['MATCH,nowhere']\n", "proxy [nowhere] not found"},
      {"rule without target", "rules: ['DOMAIN,x.test']\n", "no target"},
      {"logic rule not closed", "rules: ['AND,((DOMAIN,x),DIRECT']\n", "malformed"},
      {"controller off loopback", "external-controller: 0.0.0.0:9090\n", "not on 127.0.0.1"},
      {"controller without port", "external-controller: 127.0.0.1\n", "not host:port"},
      {"mixed port out of range", "mixed-port: 70000\n", "mixed-port"},
      {"bad delay", "x-double-delays: {a: slow}\n", "neither a delay nor fail"},
      {"remap key without port", "x-double-remap: {origin.test: 80}\n", "not host:port"},
      {"remap to no port", "x-double-remap: {'origin.test:80': 0}\n", "does not map to a port"},
      {"unknown behaviour key", "x-double-startup-delay: 5\n", "unknown behaviour key"},
      {"exit code out of range", "x-double-exit-during-startup: 300\n",
       "x-double-exit-during-startup"},
      {"scripted log level", "x-double-log: [{type: loud, payload: x}]\n", "unknown level"},
  };
  for (const Case& c : cases) {
    auto config = parseConfig(c.yaml);
    // ASSERT ends the test here because the next lines read config.error(), which only exists when
    // parsing failed.
    ASSERT_FALSE(config) << c.name;
    EXPECT_TRUE(base::is(config.error(), errors::invalidConfig)) << c.name;
    // A substring search leaves the wording around the fragment free to change. The full text is
    // printed on a mismatch.
    EXPECT_NE(config.error().text().find(c.says), std::string::npos)
        << c.name << ": " << config.error().text();
  }
}

// Reads back values that parsing is expected to normalise as well as ones kept as written. The
// appended raw string starts directly at tun: because baseConfig already ends its last line.
TEST(CoreDoubleConfig, ReadsTheClientsKeysAndTheBehaviourKeys) {
  CoreConfig config = mustParse(std::string(baseConfig) + R"(tun:
  enable: true
  stack: mixed
  device: Ferrowind
  dns-hijack: ['any:53', 'tcp://any:53']
  route-exclude-address: [203.0.113.7/32]
x-double-startup-delay-ms: 250
x-double-exit-during-startup: 3
x-double-refuse-tun: true
x-double-delays: {node-a: 120, node-b: fail}
x-double-remap: {'WWW.Example.test:443': 31000}
x-double-log: ['plain line', {type: warning, payload: 'warned'}]
)");
  EXPECT_EQ(config.controllerPort, 29090);
  EXPECT_EQ(config.mixedPort, 27890);
  EXPECT_EQ(config.secret, "s");
  EXPECT_TRUE(config.tun.enable);
  // The configuration says mixed in lower case; the parsed value carries the capitalised form.
  EXPECT_EQ(config.tun.stack, "Mixed");
  EXPECT_EQ(config.tun.device, "Ferrowind");
  EXPECT_EQ(config.tun.routeExcludeAddress, std::vector<std::string>{"203.0.113.7/32"});
  const Behaviour& b = config.behaviour;
  EXPECT_EQ(b.startupDelayMs, 250);
  EXPECT_EQ(b.exitDuringStartup, 3);
  EXPECT_TRUE(b.refuseTun);
  EXPECT_EQ(b.delays.at("node-a"), 120);
  // The word fail is stored as an entry without a number, which differs from having no entry: at()
  // would throw for a name that is not listed.
  EXPECT_EQ(b.delays.at("node-b"), std::nullopt);
  EXPECT_EQ(b.remap.at("www.example.test:443"), 31000);
  ASSERT_EQ(b.log.size(), 2u);
  // A bare string in x-double-log takes the level info; only the map form names its own level.
  EXPECT_EQ(b.log[0].level, "info");
  EXPECT_EQ(b.log[0].payload, "plain line");
  EXPECT_EQ(b.log[1].level, "warning");
}

// Rule kinds the double cannot evaluate must still parse, so that a client's full configuration
// loads. The last rule also shows that GLOBAL is a valid target although no group of that name is
// defined.
TEST(CoreDoubleConfig, AcceptsRuleKindsItDoesNotMatch) {
  CoreConfig config = mustParse(
      "rules:\n  - GEOIP,CN,DIRECT\n  - RULE-SET,ads,REJECT\n"
      "  - AND,((DOMAIN,svc.test),(DST-PORT,31877)),DIRECT\n  - MATCH,GLOBAL\n");
  ASSERT_EQ(config.rules.size(), 4u);
  // The commas inside the brackets must not split the rule: the payload keeps the whole bracketed
  // text with its outer pair, and DIRECT after it is the target. The two inner conditions are
  // parsed as well, each with a kind and a payload.
  EXPECT_EQ(config.rules[2].payload, "((DOMAIN,svc.test),(DST-PORT,31877))");
  ASSERT_EQ(config.rules[2].conditions.size(), 2u);
  EXPECT_EQ(config.rules[2].conditions[1].kind, "DST-PORT");
  EXPECT_EQ(config.rules[2].conditions[1].payload, "31877");
  EXPECT_EQ(config.rules[3].target, "GLOBAL");
}

// Each row parses its lines into a rule list, matches one destination against it and checks two
// things: which rule won, and whether a look-up was needed. A row gives either a host or an
// address and leaves the other empty.
TEST(CoreDoubleRules, MatchesTheFirstRuleThatHolds) {
  struct Case {
    const char* name;
    std::vector<const char*> rules;
    const char* host;
    const char* ip;
    std::uint16_t port;
    int expected;   // index of the rule, -1 for none
    bool resolves;  // the resolver was asked
  } cases[] = {
      {"domain exact", {"DOMAIN,a.test,DIRECT"}, "a.test", "", 80, 0, false},
      {"domain is case-blind", {"DOMAIN,A.Test,DIRECT"}, "a.test", "", 80, 0, false},
      {"domain not a suffix", {"DOMAIN,a.test,DIRECT"}, "b.a.test", "", 80, -1, false},
      {"suffix itself", {"DOMAIN-SUFFIX,test,DIRECT"}, "test", "", 80, 0, false},
      {"suffix below", {"DOMAIN-SUFFIX,test,DIRECT"}, "a.b.test", "", 80, 0, false},
      {"suffix needs a dot", {"DOMAIN-SUFFIX,test,DIRECT"}, "latest", "", 80, -1, false},
      {"keyword", {"DOMAIN-KEYWORD,oog,DIRECT"}, "www.google.com", "", 443, 0, false},
      {"domain rules skip addresses", {"DOMAIN-SUFFIX,1,DIRECT"}, "", "10.0.0.1", 80, -1, false},
      {"cidr on an address", {"IP-CIDR,10.0.0.0/8,DIRECT"}, "", "10.2.3.4", 80, 0, false},
      {"cidr outside", {"IP-CIDR,10.0.0.0/8,DIRECT"}, "", "11.2.3.4", 80, -1, false},
      {"cidr resolves a name", {"IP-CIDR,127.0.0.0/8,DIRECT"}, "local.test", "", 80, 0, true},
      {"no-resolve keeps names out",
       {"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve", "MATCH,REJECT"},
       "local.test",
       "",
       80,
       1,
       false},
      {"one look-up for several rules",
       {"IP-CIDR,10.0.0.0/8,DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT"},
       "local.test",
       "",
       80,
       1,
       true},
      {"port range", {"DST-PORT,8000-8999,DIRECT"}, "a.test", "", 8443, 0, false},
      {"port list", {"DST-PORT,80/443,DIRECT"}, "a.test", "", 444, -1, false},
      {"and holds",
       {"AND,((DOMAIN,svc.test),(DST-PORT,31877)),DIRECT"},
       "svc.test",
       "",
       31877,
       0,
       false},
      {"and needs both",
       {"AND,((DOMAIN,svc.test),(DST-PORT,31877)),DIRECT"},
       "svc.test",
       "",
       443,
       -1,
       false},
      {"or", {"OR,((DOMAIN,x.test),(DST-PORT,22)),DIRECT"}, "y.test", "", 22, 0, false},
      {"not", {"NOT,((DOMAIN-SUFFIX,test)),DIRECT"}, "example.com", "", 80, 0, false},
      {"geoip never matches", {"GEOIP,CN,DIRECT", "MATCH,REJECT"}, "a.cn", "", 80, 1, false},
      {"no rule", {"DOMAIN,x.test,DIRECT"}, "y.test", "", 80, -1, false},
  };
  for (const Case& c : cases) {
    std::vector<Rule> rules;
    for (const char* line : c.rules) {
      auto rule = parseRule(line);
      // A rule that does not parse stops the test, since the next line dereferences the result and
      // a skipped rule would shift the expected indexes.
      ASSERT_TRUE(rule) << c.name << ": " << line;
      rules.push_back(*rule);
    }
    Destination dest{.host = c.host, .port = c.port};
    // An empty string leaves the destination without an address. The parse result is dereferenced
    // directly, so addresses in the table have to be valid.
    if (*c.ip) dest.ip = *base::parseAddr(c.ip);
    int asked = 0;
    const Rule* match = matchRules(rules, dest, [&](Destination& d) {
      ++asked;
      d.ip = base::IpAddr::v4({127, 0, 0, 1});
    });
    // The match is a pointer into the rules vector, so its distance from data() is the rule's
    // index; null becomes -1. This needs matchRules to return an element of that vector, not a
    // copy.
    int index = match ? static_cast<int>(match - rules.data()) : -1;
    EXPECT_EQ(index, c.expected) << c.name;
    // The exact count catches a repeated look-up as well as one made for a rule that should not
    // ask, such as a no-resolve rule or a domain rule.
    EXPECT_EQ(asked, c.resolves ? 1 : 0) << c.name;
  }
}

// Chains are stored innermost first, so the text takes the last name and puts the first in
// brackets. For node-b, Auto, Proxy the middle name is dropped. A single name gets no brackets and
// an empty chain gives an empty text.
TEST(CoreDoubleRules, ChainTextIsOutermostWithInnermost) {
  EXPECT_EQ(chainText({}), "");
  EXPECT_EQ(chainText({"DIRECT"}), "DIRECT");
  EXPECT_EQ(chainText({"node-b", "Auto", "Proxy"}), "Proxy[node-b]");
}

// Gives each test its own log hub. As a fixture member it outlives the Core objects that test
// bodies create on it.
class CoreDoubleModel : public ::testing::Test {
 protected:
  LogHub log_{nullptr};
};

// Checks the whole Route for each mode: the chain, the rule, the reject flag and the two texts
// built from them. In global mode the chain ends at DIRECT because that is GLOBAL's first member,
// and the log text names only GLOBAL, without the bracketed member that rule mode adds.
TEST_F(CoreDoubleModel, RoutesThroughTheSelectedMembersInnermostFirst) {
  Core core(mustParse(baseConfig), log_);
  struct Case {
    const char* name;
    const char* patch;  // applied before routing, or empty
    const char* host;
    std::vector<std::string> chains;
    const char* rule;
    bool reject;
    const char* logTail;
    const char* dialName;
  } cases[] = {
      {"nested groups",
       "",
       "a.test",
       {"node-b", "Auto", "Proxy"},
       "DomainSuffix",
       false,
       " match DomainSuffix(test) using Proxy[node-b]",
       "Proxy (match DomainSuffix/test)"},
      {"reject through a group",
       "",
       "blocked.example",
       {"REJECT", "Block"},
       "Domain",
       true,
       " match Domain(blocked.example) using Block[REJECT]",
       "Block (match Domain/blocked.example)"},
      {"match rule",
       "",
       "example.com",
       {"DIRECT"},
       "Match",
       false,
       " match Match using DIRECT",
       "DIRECT (match Match/)"},
      {"global mode",
       R"({"mode":"global"})",
       "a.test",
       {"DIRECT", "GLOBAL"},
       "",
       false,
       " using GLOBAL",
       "GLOBAL"},
      {"direct mode",
       R"({"mode":"direct"})",
       "a.test",
       {"DIRECT"},
       "",
       false,
       " using DIRECT",
       "DIRECT"},
  };
  // All rows share one core, so a patched mode stays in force for the rows after it. Rows that
  // rely on rule mode must come before the global and direct ones, and the checks after the loop
  // have to switch back to rule mode first.
  for (const Case& c : cases) {
    if (*c.patch) {
      ASSERT_EQ(core.patchConfigs(c.patch).status, 204) << c.name;
    }
    Destination dest{.host = c.host, .port = 443};
    Route route = core.route(dest, nullptr);
    EXPECT_EQ(route.chains, c.chains) << c.name;
    EXPECT_EQ(route.rule, c.rule) << c.name;
    EXPECT_EQ(route.reject, c.reject) << c.name;
    EXPECT_EQ(route.logTail, c.logTail) << c.name;
    EXPECT_EQ(route.dialName, c.dialName) << c.name;
  }

  // A line change moves the chain; a rule set without MATCH leaves the rest direct.
  ASSERT_EQ(core.patchConfigs(R"({"mode":"rule"})").status, 204);
  // Selecting node-a in Proxy takes Auto out of the path, so the chain for a.test shrinks from
  // three names to two.
  ASSERT_EQ(core.putProxy("Proxy", R"({"name":"node-a"})").status, 204);
  Destination dest{.host = "a.test", .port = 80};
  EXPECT_EQ(core.route(dest, nullptr).chains, (std::vector<std::string>{"node-a", "Proxy"}));
  Core bare(mustParse("rules: ['DOMAIN,x.test,REJECT']\n"), log_);
  Destination other{.host = "y.test", .port = 80};
  EXPECT_EQ(bare.route(other, nullptr).logTail, " doesn't match any rule using DIRECT");
}

TEST_F(CoreDoubleModel, ListsBuiltInsProxiesGroupsAndTheCoresGlobal) {
  Core core(mustParse(baseConfig), log_);
  base::Json proxies = mustJson(core.getProxies().body)["proxies"];
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "node-a",
                           "node-b", "Proxy", "Auto", "Block", "GLOBAL"})
    EXPECT_TRUE(proxies.contains(name)) << name;
  // Five built-ins, two nodes, three configured groups and GLOBAL make eleven. The count catches
  // extra entries, which the name checks above would miss.
  EXPECT_EQ(proxies.size(), 11u);
  // The generated GLOBAL lists DIRECT and REJECT, then proxies and groups in configuration order.
  // REJECT-DROP, COMPATIBLE and PASS have entries of their own but are not members.
  EXPECT_EQ(proxies["GLOBAL"]["all"],
            base::Json({"DIRECT", "REJECT", "node-a", "node-b", "Proxy", "Auto", "Block"}));
  EXPECT_EQ(proxies["Auto"]["type"], "URLTest");
  // No delay test has run yet, so the url-test group reports its first member. Plain proxies have
  // no now field at all.
  EXPECT_EQ(proxies["Auto"]["now"], "node-b");
  EXPECT_FALSE(proxies["node-a"].contains("now"));

  // A configuration that defines GLOBAL itself gets that group, hidden or not.
  Core custom(mustParse("proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
                        "  - {name: GLOBAL, type: select, hidden: true, proxies: [Proxy]}\n"),
              log_);
  base::Json global = mustJson(custom.getProxy("GLOBAL").body);
  EXPECT_EQ(global["all"], base::Json({"Proxy"}));
  EXPECT_EQ(global["hidden"], true);
}

// With the appended delays, the members of Proxy cover three cases: Auto has a fixed failure,
// node-a a fixed 120, and DIRECT has no entry and so goes to the fake probe.
TEST_F(CoreDoubleModel, DelayTestsAskTheProbeOnlyWhereNoFixedDelayAnswers) {
  std::vector<std::string> probed;
  std::mutex mu;
  Core core(
      mustParse(std::string(baseConfig) + "x-double-delays: {node-a: 120, Auto: fail}\n"), log_,
      [&](const std::string& url, std::chrono::milliseconds timeout, const StatusRanges& expected,
          const RemapTable&, const std::string&) -> std::optional<int> {
        // The lock keeps the recorded list intact should the core probe members from several
        // threads.
        std::lock_guard lock(mu);
        // Records the URL, the timeout in milliseconds and which of the statuses 204 and 200 would
        // be accepted. With an expected value of 204 the last part reads 204-, the dash standing
        // for the refused 200.
        probed.push_back(url + " " + std::to_string(timeout.count()) + " " +
                         (expected.accepts(204) ? "204" : "-") +
                         (expected.accepts(200) ? "200" : "-"));
        return 7;
      });
  Reply reply = core.groupDelay("Proxy", "https://probe.test/generate_204", "6500", "204");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reply lists only members that answered: DIRECT with the probe's 7 and node-a with its
  // fixed 120. Auto failed and is left out, not reported as 0.
  EXPECT_EQ(mustJson(reply.body), base::Json({{"DIRECT", 7}, {"node-a", 120}}));
  EXPECT_EQ(probed, std::vector<std::string>{"https://probe.test/generate_204 6500 204-"});

  // Members keep their results, failures as 0, and the history of each is bounded.
  base::Json autoEntry = mustJson(core.getProxy("Auto").body);
  ASSERT_EQ(autoEntry["history"].size(), 1u);
  EXPECT_EQ(autoEntry["history"][0]["delay"], 0);
  EXPECT_EQ(autoEntry["alive"], false);
  // Together with the first call this makes thirteen results for node-a. The check below needs
  // historyLimit to be no more than thirteen; a larger limit would need more rounds here.
  for (int i = 0; i < 12; ++i) core.groupDelay("Proxy", "https://probe.test/", "6500", "");
  base::Json node = mustJson(core.getProxy("node-a").body);
  EXPECT_EQ(node["history"].size(), Core::historyLimit);
  EXPECT_EQ(node["history"].back()["delay"], 120);

  struct Case {
    const char* name;
    const char* group;
    const char* timeout;
    const char* expected;
    int status;
  } cases[] = {
      {"REJECT never answers, DIRECT does", "Block", "100", "", 200},
      {"unknown group", "Nope", "6500", "", 404},
      {"plain proxy", "node-a", "6500", "", 404},
      {"timeout not a number", "Proxy", "soon", "", 400},
      {"expected not a range", "Proxy", "6500", "2x4", 400},
  };
  // One answering member is enough for a 200, as Block shows with REJECT failing and DIRECT
  // answering through the probe. A plain proxy is a 404 because only groups can be asked this way,
  // while malformed query values give 400.
  for (const Case& c : cases)
    EXPECT_EQ(core.groupDelay(c.group, "https://probe.test/", c.timeout, c.expected).status,
              c.status)
        << c.name;
  // A fixed delay beyond the timeout fails like a slow member.
  Core slow(mustParse(std::string(baseConfig) + "x-double-delays: {DIRECT: 300}\n"), log_);
  // DIRECT's fixed 300 exceeds the timeout of 100 and REJECT never answers, so no member is left
  // and the whole request fails with 504.
  Reply none = slow.groupDelay("Block", "https://probe.test/", "100", "");
  EXPECT_EQ(none.status, 504);
  EXPECT_EQ(mustJson(none.body)["message"], "get delay: all proxies timeout");
}

// The status alone is not enough: after a refused patch the reported configuration must still show
// tun as off, or a client would believe it is running. Each row builds its own core, so the first
// patch cannot affect the second.
TEST_F(CoreDoubleModel, TunFollowsPatchesUnlessRefused) {
  struct Case {
    const char* name;
    bool refuse;
    int status;
    bool enabled;
  } cases[] = {{"allowed", false, 204, true}, {"refused", true, 500, false}};
  for (const Case& c : cases) {
    Core core(mustParse(std::string(baseConfig) + "tun: {enable: false, device: Ferrowind}\n" +
                        (c.refuse ? "x-double-refuse-tun: true\n" : "")),
              log_);
    core.start();
    EXPECT_EQ(core.patchConfigs(R"({"tun":{"enable":true}})").status, c.status) << c.name;
    EXPECT_EQ(mustJson(core.getConfigs().body)["tun"]["enable"], c.enabled) << c.name;
  }
}

// An empty text accepts every status tried here. Otherwise a slash separates entries and a hyphen
// gives a range that includes both ends, so 200-299 takes 200 and 299 but not 199 or 300. Reversed
// ranges, words and oversized numbers are refused as a whole.
TEST(CoreDoubleStatusRanges, ReadsTheExpectedQuery) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<int> accepted, refused;
  } cases[] = {
      {"", true, {100, 204, 599}, {}},
      {"204", true, {204}, {200, 205}},
      {"200-299", true, {200, 250, 299}, {199, 300}},
      {"200/204/300-302", true, {200, 204, 301}, {201, 303}},
      {"300-200", false, {}, {}},
      {"abc", false, {}, {}},
      {"70000", false, {}, {}},
  };
  for (const Case& c : cases) {
    auto ranges = StatusRanges::parse(c.text);
    ASSERT_EQ(static_cast<bool>(ranges), c.valid) << c.text;
    // Rows that are meant to be refused have no ranges to query.
    if (!ranges) continue;
    for (int s : c.accepted) EXPECT_TRUE(ranges->accepts(s)) << c.text << " " << s;
    for (int s : c.refused) EXPECT_FALSE(ranges->accepts(s)) << c.text << " " << s;
  }
}

// Lines published before anyone listens wait for the first subscriber. The info stream subscribes
// first and gets early info, while early debug is filtered out by its level. The debug stream
// comes second and sees neither early line, although its level would admit both.
TEST(CoreDoubleLogHub, KeepsEarlyLinesForTheFirstStreamAndFiltersByLevel) {
  LogHub hub(nullptr);
  hub.publish(LogLevel::debug, "early debug");
  hub.publish(LogLevel::info, "early info");
  auto infoStream = hub.subscribe(LogLevel::info);
  auto debugStream = hub.subscribe(LogLevel::debug);
  hub.publish(LogLevel::debug, "late debug");
  hub.publish(LogLevel::error, "late error");

  // A zero wait makes next() return empty as soon as nothing is queued, which ends the loop
  // without slowing the test.
  auto drain = [](LogHub::Stream& s) {
    std::vector<std::string> out;
    while (auto line = s.next(0ms))
      out.push_back(std::string(levelName(line->level)) + " " + line->payload);
    return out;
  };
  EXPECT_EQ(drain(*infoStream), (std::vector<std::string>{"info early info", "error late error"}));
  EXPECT_EQ(drain(*debugStream),
            (std::vector<std::string>{"debug late debug", "error late error"}));

  hub.unsubscribe(infoStream);
  hub.unsubscribe(debugStream);
  // With both streams gone, lines collect in the backlog again. Five more than it holds are
  // published, numbered from 0, so 0 to 4 are pushed out and the next subscriber's first line is
  // 5.
  for (std::size_t i = 0; i < LogHub::backlogLimit + 5; ++i)
    hub.publish(LogLevel::info, std::to_string(i));
  auto late = hub.subscribe(LogLevel::debug);
  auto first = late->next(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "5");
}

// A manual clock moves time past the cache's lifetime without waiting, and the log lines show
// whether each answer came from a look-up or the cache.
TEST(CoreDoubleResolver, LogsLookUpsAndAnswersFromItsCacheForAMinute) {
  LogHub hub(nullptr);
  auto stream = hub.subscribe(LogLevel::debug);
  base::ManualClock clock;
  Resolver resolver(hub, clock);
  // Keys carry a port, but resolve() is given only a host, so an entry for any port of origin.test
  // is what makes the name known.
  const RemapTable remap = {{"origin.test:80", 18080}};
  // Each call empties the stream, so a check sees only the lines logged since the previous drain.
  auto drain = [&] {
    std::vector<std::string> out;
    while (auto line = stream->next(0ms)) out.push_back(line->payload);
    return out;
  };

  auto ip = resolver.resolve("origin.test", remap);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->toString(), "127.0.0.1");
  EXPECT_EQ(drain(),
            (std::vector<std::string>{"[DNS] resolve origin.test A",
                                      "[DNS] origin.test --> [127.0.0.1] A from x-double-remap"}));

  // Still inside the minute, so exactly one cache line is expected and no new look-up. Only its
  // beginning is compared because an expiry time follows.
  clock.advance(59s);
  ASSERT_TRUE(resolver.resolve("origin.test", remap));
  auto cached = drain();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(cached[0].starts_with("[DNS] cache hit origin.test --> [127.0.0.1] A, expire at "))
      << cached[0];

  // The clock is now 61 seconds past the first look-up but only 2 past the cache hit. A fresh
  // look-up here shows that a hit does not extend the entry's life.
  clock.advance(2s);
  ASSERT_TRUE(resolver.resolve("origin.test", remap));
  EXPECT_EQ(drain().front(), "[DNS] resolve origin.test A");

  // Addresses need no look-up.
  auto literal = resolver.resolve("10.1.2.3", remap);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->toString(), "10.1.2.3");
  // The address is absent from the remap table and still resolves to itself, without a log line.
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace coredouble
