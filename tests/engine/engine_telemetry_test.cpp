// Telemetry and checks of a running stand-in core: the log stream reader, snapshots, closing a
// connection, the group delay test, and the service and exit checks through the mixed port to
// a local HTTPS server that answers for the checked hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "engine/checks.h"
#include "engine/engine.h"
#include "engine_env.h"
#include "support/ports/reserved_ports.h"
#include "support/wait.h"

namespace enginetest {
namespace {

using engine::ConnectionRow;
using engine::Engine;
using engine::ExitInfo;
using engine::RoutingOptions;
using engine::ServiceCheck;
using engine::WallTime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace errors = engine::errors;

// The caller's context for most calls here. It sets no limit of its own, so a time left seen on a
// request made with it comes from the engine.
const base::Context bg = base::Context::background();
// Rule mode without the system proxy. The third member set to true keeps TUN off: the snapshot
// cases below expect tun to be the opposite of it.
const RoutingOptions noTun{"rule", false, true};

// ---------------------------------------------------------------------------------------------
// The patterns, against the regular expressions they stand for.

TEST(TelemetryPatterns, AgreeWithTheirRegularExpressions) {
  // The id pattern alone ignores case, so an upper-case UUID matches while "as15169" and "us" do
  // not.
  const std::regex id("^[a-f0-9]{8}-(?:[a-f0-9]{4}-){3}[a-f0-9]{12}$", std::regex::icase);
  const std::regex asn("^AS[0-9]{1,10}$");
  const std::regex country("^[A-Z]{2}$");
  // Most entries miss a pattern by one detail: an id one digit short or one too long, a 0 in place
  // of the first dash, a g among the hex digits, braces, a line end. "AS1234567890" has the ten
  // digits that are still allowed, the next one has eleven. "ÄÖ" is two letters but four bytes in
  // UTF-8.
  const char* texts[] = {
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d0",
      "0a1b2c3d04e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0a1b2c3g-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n",
      "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
      "",
      "AS1",
      "AS15169",
      "AS1234567890",
      "AS12345678901",
      "AS",
      "as15169",
      "AS15169 ",
      "AS1516x",
      "ASN15169",
      "AS15169\n",
      "US",
      "us",
      "Us",
      "USA",
      "U",
      "U1",
      "DE\n",
      "ÄÖ",
  };
  // Each text goes through all three predicates, so an id is also shown to be no AS number and no
  // country. The expected answer is computed by the pattern; a new text needs no listed result.
  for (const char* text : texts) {
    EXPECT_EQ(engine::isConnectionId(text), std::regex_search(text, id)) << base::quote(text);
    EXPECT_EQ(engine::isAsn(text), std::regex_search(text, asn)) << base::quote(text);
    EXPECT_EQ(engine::isCountryCode(text), std::regex_search(text, country)) << base::quote(text);
  }
}

// Builds the expected time from calendar parts. The date is not checked here, so pass a real one.
// The fraction is given in nanoseconds: .5 s is 500000000.
WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t nanos = 0) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year(y), month(mo), std::chrono::day(d)};
  return time_point_cast<WallTime::duration>(day + hours(h) + minutes(mi) + seconds(s) +
                                             nanoseconds(nanos));
}

// The wanted times are in UTC, so an offset has to be subtracted: 20:00 at +08:00 is 12:00, and
// 06:30:00.25 at -05:30 is 12:00:00.25. Just after midnight at +01:00 on 1 January the result
// falls into the previous year.
TEST(Rfc3339, ReadsTheCoresTimesWithFractionAndOffset) {
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  };
  // A tenth fraction digit is cut off, not refused, while a dot without digits is refused. T and Z
  // must be upper case, the offset needs its colon, and 29 February passes in 2024 but not in
  // 2023.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", utc(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T12:00:00.5Z", utc(2024, 5, 1, 12, 0, 0, 500000000)},
      {"2024-05-01T12:00:00.123456789Z", utc(2024, 5, 1, 12, 0, 0, 123456789)},
      {"2024-05-01T12:00:00.1234567891Z", utc(2024, 5, 1, 12, 0, 0, 123456789)},
      {"2024-05-01T20:00:00+08:00", utc(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T06:30:00.25-05:30", utc(2024, 5, 1, 12, 0, 0, 250000000)},
      {"2024-01-01T00:30:00+01:00", utc(2023, 12, 31, 23, 30, 0)},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:60:00Z", std::nullopt},
      {"2024-05-01T12:00:60Z", std::nullopt},
      {"2024-05-01t12:00:00Z", std::nullopt},
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00+0800", std::nullopt},
      {"2024-05-01T12:00:00+24:00", std::nullopt},
      {"2024-5-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
      // Beyond what the clock holds in nanoseconds.
      {"2262-01-01T00:00:00Z", utc(2262, 1, 1, 0, 0, 0)},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999Z", std::nullopt},
      {"1678-01-01T00:00:00Z", utc(1678, 1, 1, 0, 0, 0)},
      {"1677-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00+01:00", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = engine::parseRfc3339(c.text);
    // Stops the test when one side has a time and the other has none, so the comparison below
    // dereferences both or neither.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A running core with its controller client scripted where a case needs it.

// One answer per method and path; every other call goes to the core.
using Answers = std::map<std::pair<std::string, std::string>, base::Result<CannedReply>>;

// Builds a script from a fixed table. Method and path must match exactly, query included. The
// table moves into the closure and so lives as long as the script does.
ScriptedClient::Script answering(Answers answers) {
  return
      [answers = std::move(answers)](const Call& call) -> std::optional<base::Result<CannedReply>> {
        auto found = answers.find({call.method, call.path});
        if (found == answers.end()) return std::nullopt;
        // Hands out a copy and leaves the table as it was, so a repeated request gets the same
        // answer again.
        return found->second;
      };
}

// Gives each test its own environment, with the real clock unless the test builds another one.
// Tests on the manual clock do not use this fixture, since their start has to run beside a thread
// that moves the clock.
class Telemetry : public ::testing::Test {
 protected:
  // Returns null after recording the failure. The failure does not end the calling test by itself,
  // so callers assert the pointer before they use it.
  std::shared_ptr<Engine> start(const std::string& yaml, const RoutingOptions& routing = noTun) {
    auto started = env.start(yaml, routing);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return nullptr;
    // Forgets the requests made while starting. Tests that expect an exact number of calls would
    // otherwise count those too.
    env.controller().clear();
    return *started;
  }
  EngineEnv env;
};

// Keeps the snapshot's order, so the comparison below also fixes the order in which the groups are
// listed.
std::vector<std::string> groupNames(const engine::EngineSnapshot& s) {
  std::vector<std::string> names;
  for (const auto& g : s.groups) names.push_back(g.name);
  return names;
}

TEST_F(Telemetry, ASnapshotReportsTheRunAsTheCoreAndWindowsSeeIt) {
  struct Case {
    const char* name;
    RoutingOptions routing;
    bool tun;
    std::vector<std::string> groups;
  };
  // The GLOBAL group is expected in global mode alone. TUN and the system proxy vary independently
  // of the mode, which shows that each reported flag follows its own option.
  const std::vector<Case> cases = {
      {"rule", {"rule", false, true}, false, {"Other", "Proxy"}},
      {"direct with the system proxy", {"direct", true, true}, false, {"Other", "Proxy"}},
      {"global with TUN", {"global", true, false}, true, {"GLOBAL", "Other", "Proxy"}},
      {"rule with TUN", {"rule", false, false}, true, {"Other", "Proxy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The routing is fixed when the engine starts, so each case gets a fresh environment. The
    // fixture's own stays unused in this test.
    EngineEnv local;
    auto started = local.start(subscription(), c.routing);
    ASSERT_TRUE(started) << started.error().text();
    Engine& e = **started;
    auto [s, err] = e.snapshot(bg);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(s.mode, c.routing.mode);
    EXPECT_EQ(s.tun, c.tun);
    EXPECT_EQ(s.systemProxy, c.routing.systemProxy);
    EXPECT_EQ(s.started, e.started);
    EXPECT_EQ(groupNames(s), c.groups);
    // The counts come from the subscription: changing the mode, or having GLOBAL among the groups,
    // must not alter them.
    EXPECT_EQ(s.nodes, 3);
    EXPECT_EQ(s.rules, 1);
  }
}

TEST_F(Telemetry, CountsFollowAReloadAndIgnoreWhatIsNoSubscription) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // Two nodes and three rules, against the three nodes and one rule of the default subscription.
  // Both numbers change, so neither can pass by being left over from the start.
  const std::string bigger = R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: pa}
  - {name: node-b, type: ss, server: b.invalid, port: 8388, cipher: aes-128-gcm, password: pb}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b]}
rules: ['DOMAIN-SUFFIX,test,Proxy', 'DOMAIN,a.example,DIRECT', 'MATCH,Proxy']
)";
  // The call returns an error value, so false means that the reload succeeded.
  ASSERT_FALSE(e->reload(bg, bigger));
  using Counts = std::pair<std::int64_t, std::int64_t>;
  // Reads both numbers under the history's mutex, because the engine's log reader works on the
  // history in its own time. The lock ends with the lambda and is not held while recordCounts runs
  // below.
  auto counts = [&] {
    std::lock_guard lock(e->history.mu);
    return Counts(e->history.nodes, e->history.rules);
  };
  EXPECT_EQ(counts(), Counts(2, 3));
  // Not YAML, not a map, or lists of another shape: the counts stay.
  for (const char* bad : {"proxies: [a, b", "- a\n- b\n", "proxies: {a: 1}\nrules: []\n",
                          "proxies: []\nrules: text\n"})
    e->recordCounts(bad);
  EXPECT_EQ(counts(), Counts(2, 3));
  // List items count whatever their shape: a text, a map and a list make three nodes. Rules that
  // are absent count as 0 and do not keep the earlier 3.
  e->recordCounts("proxies: [x, {name: y}, [z]]\n");
  EXPECT_EQ(counts(), Counts(3, 0));
}

// The number becomes the last twelve hex digits, padded with zeros: 150 gives an id ending in
// 000000000096. The 36 characters and the closing zero fit the buffer of 40.
std::string syntheticId(int k) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", static_cast<unsigned>(k));
  return id;
}

// The start on a manual clock, below.
using LogAnswers = std::function<base::Result<CannedReply>(int call)>;
// Declared ahead because the default argument of the next declaration names it. Both functions are
// defined further down, with the reader's tests.
base::Result<CannedReply> refused(int);
// The default for answers is given here and must not be repeated at the definition. The script
// keeps a reference to logCalls and the environment a pointer to the clock, so both must stay
// alive while the engine runs.
std::shared_ptr<Engine> startOnManualClock(EngineEnv& env, base::ManualClock& clock,
                                           const std::string& yaml, std::atomic<int>& logCalls,
                                           LogAnswers answers = refused);

TEST_F(Telemetry, OfManyLiveConnectionsTheNewest120ComeFirst) {
  // 5,000 connections make a reply of 3.4 MB, beyond the 2 MiB of other controller replies.
  // The clock stands still once the engine runs: on a loaded machine the stand-in may take
  // longer than the snapshot's limit to write so long a reply.
  for (int count : {150, 5000}) {
    SCOPED_TRACE(count);
    // Declared before the environment, which keeps a pointer to it, and therefore destroyed after
    // it.
    base::ManualClock clock;
    EngineEnv manual;
    std::atomic<int> logCalls{0};
    auto e = startOnManualClock(
        manual, clock, subscription("x-double-connections: " + std::to_string(count) + "\n"),
        logCalls);
    ASSERT_TRUE(e);
    auto [s, err] = e->snapshot(bg);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(s.connections.size(), engine::historyLimit);
    // Connection k started count - k seconds before the newest: the newest 120 are kept.
    for (std::size_t i = 0; i < s.connections.size(); ++i) {
      // The newest connection has the highest number. With 150 connections the rows run from 150
      // down to 31, with 5000 from 5000 down to 4881.
      const int k = count - static_cast<int>(i);
      const ConnectionRow& row = s.connections[i];
      SCOPED_TRACE(k);
      EXPECT_EQ(row.id, syntheticId(k));
      EXPECT_EQ(row.destination, "host-" + std::to_string(k) + ".synthetic.test:443");
      EXPECT_EQ(row.source, "127.0.0.1:" + std::to_string(20000 + k));
      EXPECT_EQ(row.network, "tcp");
      EXPECT_EQ(row.rule, "Match");
      EXPECT_EQ(row.chain, "DIRECT");
      EXPECT_EQ(row.upload, 10 * k);
      EXPECT_EQ(row.download, 100 * k);
      // The first row has no newer neighbour to compare with. From the second on, each one must
      // have started exactly one second before the row above it, so none was skipped.
      if (i > 0) {
        EXPECT_EQ(s.connections[i - 1].start - row.start, std::chrono::seconds(1));
      }
    }
    // Ends this run before the next count starts another one, while the counter that its script
    // refers to still exists.
    e->stop();
  }
}

// The script replaces the connections reply alone; configuration and groups still come from the
// running core. Three of the five listed connections have to survive, in an order that differs
// from that of the reply.
TEST_F(Telemetry, LiveConnectionsAreSanitisedSortedAndOnlyKeptWithAUuid) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // Ports are passed as text, the form in which the scripted reply carries them, while the byte
  // counts are numbers. The list of chains is given as JSON so that a case can put unusable labels
  // into it.
  auto connection = [](std::string id, std::string host, std::string destination, std::string port,
                       std::string start, base::Json chains) {
    return base::Json{{"id", id},
                      {"metadata",
                       {{"network", "tcp"},
                        {"sourceIP", "127.0.0.1"},
                        {"sourcePort", "50001"},
                        {"destinationIP", destination},
                        {"destinationPort", port},
                        {"host", host}}},
                      {"upload", 5},
                      {"download", 7},
                      {"start", start},
                      {"chains", chains},
                      {"rule", "DomainSuffix"}};
  };
  base::Json list = base::Json::array();
  list.push_back(connection("0a1b2c3d-0000-4000-8000-00000000000a", "Example.COM", "203.0.113.1",
                            "443", "2024-05-01T12:00:03Z", base::Json::array({"node-a", "Proxy"})));
  // 20:00:04 at +08:00 is 12:00:04 UTC, one second after the first connection. The id is in upper
  // case and must come out unchanged.
  list.push_back(connection("0A1B2C3D-EEEE-4FFF-8AAA-BBBBBBBBBBBB", "", "2001:db8::1", "8443",
                            "2024-05-01T20:00:04+08:00",
                            base::Json::array({"bad/label", "Proxy"})));
  // This entry and the next are dated 2030 and would lead the list if they were kept. Braces
  // around a valid UUID are enough to drop a connection.
  list.push_back(connection("not-a-uuid", "a.test", "203.0.113.2", "80", "2030-01-01T00:00:00Z",
                            base::Json::array({"DIRECT"})));
  list.push_back(connection("{0a1b2c3d-0000-4000-8000-00000000000a}", "a.test", "203.0.113.2", "80",
                            "2030-01-01T00:00:00Z", base::Json::array({"DIRECT"})));
  // Its text reads 11:30, earlier than the others, but at -01:00 the start is 12:30:00.25 UTC and
  // the newest. Sorting by text instead of by time would put it last.
  base::Json odd =
      connection("0a1b2c3d-0000-4000-8000-00000000000b", "bad host!", "198.51.100.9", "0",
                 "2024-05-01T11:30:00.25-01:00", base::Json::array({"node-c", "", "a@b", "Other"}));
  // Unusable fields cost the row only those fields: the rule, the source and the host come out
  // empty or replaced, while the connection itself stays in the list.
  odd["rule"] = "bad=rule";
  odd["metadata"]["network"] = "UDP";
  odd["metadata"]["sourceIP"] = "";
  list.push_back(odd);
  base::Json reply = {{"uploadTotal", 1000}, {"downloadTotal", 2000}, {"connections", list}};
  env.controller().setScript(
      answering({{{"GET", "/connections"}, CannedReply{200, *base::writeJson(reply)}}}));

  auto [s, err] = e->snapshot(bg);
  ASSERT_FALSE(err) << err.text();
  // The totals are taken from the reply's own members. They are not sums over the rows, which
  // would give 15 for the three kept uploads of 5.
  EXPECT_EQ(s.upload, 1000);
  EXPECT_EQ(s.download, 2000);
  ASSERT_EQ(s.connections.size(), 3u);
  const ConnectionRow& newest = s.connections[0];
  EXPECT_EQ(newest.id, "0a1b2c3d-0000-4000-8000-00000000000b");
  EXPECT_EQ(newest.start, utc(2024, 5, 1, 12, 30, 0, 250000000));
  // The source port is still 50001, but without an address the whole source stays empty.
  EXPECT_EQ(newest.source, "");
  EXPECT_EQ(newest.destination, "198.51.100.9");  // no host to show, no port
  EXPECT_EQ(newest.network, "UDP");
  EXPECT_EQ(newest.rule, "");
  // The empty label and "a@b" are left out before the rest is joined, so no double arrow remains
  // between the two usable names.
  EXPECT_EQ(newest.chain, "node-c → Other");
  const ConnectionRow& upper = s.connections[1];
  EXPECT_EQ(upper.id, "0A1B2C3D-EEEE-4FFF-8AAA-BBBBBBBBBBBB");
  EXPECT_EQ(upper.start, utc(2024, 5, 1, 12, 0, 4));
  // Without a host the destination address is shown, and an IPv6 address gets brackets so that its
  // port can be told apart.
  EXPECT_EQ(upper.destination, "[2001:db8::1]:8443");
  EXPECT_EQ(upper.chain, "Proxy");
  const ConnectionRow& oldest = s.connections[2];
  EXPECT_EQ(oldest.source, "127.0.0.1:50001");
  EXPECT_EQ(oldest.destination, "example.com:443");
  EXPECT_EQ(oldest.network, "tcp");
  EXPECT_EQ(oldest.rule, "DomainSuffix");
  EXPECT_EQ(oldest.chain, "node-a → Proxy");
  EXPECT_EQ(oldest.upload, 5);
  EXPECT_EQ(oldest.download, 7);
}

// Two kinds of bad input are told apart. A connection with an unusable id is dropped and the rest
// is kept, while a value of the wrong JSON type or an unreadable start makes the whole reply fail
// and leaves no rows.
TEST_F(Telemetry, TheConnectionsReplyIsDecodedAsItsMembersAndTypesDemand) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  const std::string a = "0a1b2c3d-0000-4000-8000-00000000000a";
  const std::string b = "0a1b2c3d-0000-4000-8000-00000000000b";
  struct Case {
    const char* name;
    std::string body;
    // The kept rows as id and destination, newest first; none: the error below.
    std::optional<std::vector<std::pair<std::string, std::string>>> rows;
    // Compared only when rows is empty; the cases that succeed leave it at its default.
    base::Error error;
  };
  // Makes the start member for one second of the same minute, from 0 to 9: at(2) ends in
  // 12:00:02Z. The case with two starts relies on it to show that the later connection comes
  // first.
  const auto at = [](int second) {
    return R"("start":"2024-05-01T12:00:0)" + std::to_string(second) + R"(Z")";
  };
  // The bytes C5 BF are the long s, which folds to a plain s, so that name counts as "host". Of
  // repeated members the last one holds: the second list replaces the first, "bad" followed by a
  // valid id is kept, and a valid id followed by "bad" is dropped. Text after the closing brace is
  // ignored, but a reply cut off before it is a syntax error.
  const std::vector<Case> cases = {
      {"null", "null", std::vector<std::pair<std::string, std::string>>{}, {}},
      {"no list",
       R"({"connections":null,"uploadTotal":3})",
       std::vector<std::pair<std::string, std::string>>{},
       {}},
      {"members in any case",
       R"({"Connections":[{"ID":")" + a + R"(",)" + at(1) +
           R"(,"METADATA":{"HOST":"A.test","destinationport":"80"}}]})",
       std::vector<std::pair<std::string, std::string>>{{a, "a.test:80"}},
       {}},
      {"a name that folds to a member's",
       R"({"connections":[{"id":")" + a + R"(","metadata":{)" + "\"ho\xC5\xBFt\"" +
           R"(:"b.test"}}]})",
       std::vector<std::pair<std::string, std::string>>{{a, "b.test"}},
       {}},
      {"the last of repeated members decides",
       R"({"connections":[{"id":"x"}],"connections":[{"id":"bad","id":")" + a + R"("},{"id":")" +
           b + R"(","id":"bad"}]})",
       std::vector<std::pair<std::string, std::string>>{{a, ""}},
       {}},
      {"null items and deep members skipped",
       R"({"connections":[null,{"id":")" + a + R"(","extra":{"deep":[1,{"id":"x"}]},)" + at(2) +
           R"(,"metadata":{"destinationIP":"203.0.113.1","host":null}},{"id":")" + b + R"(",)" +
           at(3) + R"(}]} and text after)",
       std::vector<std::pair<std::string, std::string>>{{b, ""}, {a, "203.0.113.1"}},
       {}},
      {"invalid UTF-8 in a host",
       R"({"connections":[{"id":")" + a +
           R"(","metadata":{"destinationIP":"203.0.113.9","host":"a)" + "\xFF" + R"(b.test"}}]})",
       std::vector<std::pair<std::string, std::string>>{{a, "203.0.113.9"}},
       {}},
      {"not an object", "[]", std::nullopt, base::jsonErrors::type},
      {"an item that is no object", R"({"connections":[5]})", std::nullopt, base::jsonErrors::type},
      {"a fraction for bytes", R"({"connections":[{"id":")" + a + R"(","upload":1.5}]})",
       std::nullopt, base::jsonErrors::type},
      {"bytes beyond 64 bits", R"({"downloadTotal":9223372036854775808})", std::nullopt,
       base::jsonErrors::type},
      {"a text for the totals", R"({"uploadTotal":"1"})", std::nullopt, base::jsonErrors::type},
      {"a chain item that is no text",
       R"({"connections":[{"id":")" + a + R"(","chains":["a",7]}]})", std::nullopt,
       base::jsonErrors::type},
      {"a text for the chains", R"({"connections":[{"id":")" + a + R"(","chains":"a"}]})",
       std::nullopt, base::jsonErrors::type},
      {"a list for the metadata", R"({"connections":[{"id":")" + a + R"(","metadata":[]}]})",
       std::nullopt, base::jsonErrors::type},
      {"a start that is no time", R"({"connections":[{"id":")" + a + R"(","start":"today"}]})",
       std::nullopt, engine::checkErrors::badTime},
      {"cut off", R"({"connections":[{"id":")" + a + R"("})", std::nullopt,
       base::jsonErrors::syntax},
      {"not JSON", "<html>", std::nullopt, base::jsonErrors::syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new script replaces the previous one, so one running engine serves all the cases.
    env.controller().setScript(answering({{{"GET", "/connections"}, CannedReply{200, c.body}}}));
    auto [s, err] = e->snapshot(bg);
    if (!c.rows) {
      EXPECT_TRUE(base::is(err, c.error)) << err.text();
      // An error and part of the list never come together here: whatever was read before the
      // faulty value is discarded.
      EXPECT_THAT(s.connections, IsEmpty());
      continue;
    }
    EXPECT_FALSE(err) << err.text();
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ConnectionRow& row : s.connections) rows.emplace_back(row.id, row.destination);
    EXPECT_EQ(rows, *c.rows);
  }
}

TEST_F(Telemetry, AFailedGroupOrConnectionReadLeavesItsPartEmptyBesideTheJoinedError) {
  auto e = start(subscription("x-double-connections: 2\n"));
  ASSERT_TRUE(e);
  // Inside this test the name stands for the error, not for the function declared above. It wraps
  // the transport error with a text, as a failed connection would.
  const base::Error refused = base::Error::wrap(net::errors::transport, "connection refused");
  const CannedReply serverError{500, R"({"message":"oops"})"};
  struct Case {
    const char* name;
    // An empty answer leaves that request to the running core, which is how one part can succeed
    // while the other fails.
    std::optional<base::Result<CannedReply>> proxies, connections;
    std::vector<base::Error> causes;  // in order; one cause is the error itself
    // Whether groups and connections are expected in the snapshot despite the error.
    bool groups, live;
  };
  const std::vector<Case> cases = {
      {"groups", serverError, std::nullopt, {errors::controllerRequestFailed}, false, true},
      {"connections", std::nullopt, base::fail(refused), {refused}, true, false},
      {"undecodable connections",
       std::nullopt,
       CannedReply{200, R"({"connections":5})"},
       {base::jsonErrors::type},
       true,
       false},
      {"both",
       serverError,
       base::fail(refused),
       {errors::controllerRequestFailed, refused},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    if (c.proxies) answers.emplace(std::make_pair("GET", "/proxies"), *c.proxies);
    if (c.connections) answers.emplace(std::make_pair("GET", "/connections"), *c.connections);
    env.controller().setScript(answering(answers));
    auto [s, err] = e->snapshot(bg);
    ASSERT_TRUE(err);
    if (c.causes.size() == 1) {
      EXPECT_TRUE(base::is(err, c.causes[0])) << err.text();
    } else {
      // With two failures the error joins both, the groups' cause before the connections'. The
      // size is asserted first because the loop indexes the causes.
      ASSERT_EQ(err.causes().size(), c.causes.size()) << err.text();
      for (std::size_t i = 0; i < c.causes.size(); ++i)
        EXPECT_TRUE(base::is(err.causes()[i], c.causes[i])) << err.text();
    }
    // What did not fail is there.
    EXPECT_EQ(s.mode, "rule");
    EXPECT_EQ(s.started, e->started);
    EXPECT_EQ(s.nodes, 3);
    EXPECT_EQ(s.groups.empty(), !c.groups);
    EXPECT_EQ(s.connections.size(), c.live ? 2u : 0u);
  }
}

TEST_F(Telemetry, AFailedConfigurationReadGivesAnEmptySnapshot) {
  // The core has two live connections here, so the empty list expected below shows that they were
  // not read, not that there were none.
  auto e = start(subscription("x-double-connections: 2\n"));
  ASSERT_TRUE(e);
  // A refusal by status and a failed transport end the snapshot in the same way but keep different
  // errors, which the conditional below selects.
  for (auto reply : {base::Result<CannedReply>(CannedReply{401, R"({"message":"Unauthorized"})"}),
                     base::Result<CannedReply>(base::fail(net::errors::transport))}) {
    env.controller().setScript(answering({{{"GET", "/configs"}, reply}}));
    // Cleared in each pass, so that the single call counted at the end belongs to this snapshot.
    env.controller().clear();
    auto [s, err] = e->snapshot(bg);
    EXPECT_TRUE(base::is(err, reply ? errors::controllerRequestFailed : net::errors::transport))
        << err.text();
    EXPECT_EQ(s.mode, "");
    // The default time and not the engine's start: even what the engine knows without asking the
    // core is left out.
    EXPECT_EQ(s.started, base::TimePoint());
    EXPECT_THAT(s.groups, IsEmpty());
    EXPECT_THAT(s.connections, IsEmpty());
    EXPECT_EQ(s.nodes, 0);
    // Nothing else is asked once the configuration is missing.
    EXPECT_EQ(env.controller().calls().size(), 1u);
  }
}

TEST_F(Telemetry, OnlyAUuidIsSentToBeClosed) {
  auto e = start(subscription());
  ASSERT_TRUE(e);
  // The id becomes part of the request path, where a slash, "../configs" or an escaped byte would
  // change what is addressed. Two of these begin with a valid UUID, so checking the beginning
  // alone would let them through.
  for (const char* bad : {"", "abc", "0a1b2c3d-0000-4000-8000-00000000000a/x", "../configs",
                          "0a1b2c3d-0000-4000-8000-00000000000a%00", "*"}) {
    EXPECT_EQ(e->closeConnection(bg, bad), errors::invalidConnectionProfile) << bad;
  }
  // Refused ids lead to no request at all, rather than to one that the core turns down.
  EXPECT_THAT(env.controller().calls(), IsEmpty());
  for (const char* id :
       {"0a1b2c3d-0000-4000-8000-00000000000a", "0A1B2C3D-EEEE-4FFF-8AAA-BBBBBBBBBBBB"}) {
    env.controller().clear();
    EXPECT_FALSE(e->closeConnection(bg, id)) << id;
    auto calls = env.controller().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "DELETE");
    // The id goes into the path exactly as given, with its upper-case letters.
    EXPECT_EQ(calls[0].path, "/connections/" + std::string(id));
    ASSERT_TRUE(calls[0].timeLeft);
    // The caller set no limit, so this one is the engine's own.
    EXPECT_LE(*calls[0].timeLeft, engine::requestTimeout);
  }
}

// One node is set to fail, so a correct result lacks it. The delays must stay the last entry: a
// test below replaces everything from their key to the end of the text.
const std::string groupTestSubscription = R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: pa}
  - {name: node-b, type: ss, server: b.invalid, port: 8388, cipher: aes-128-gcm, password: pb}
  - {name: node-c, type: ss, server: c.invalid, port: 8388, cipher: aes-128-gcm, password: pc}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b, node-c]}
  - {name: MyTV-HK, type: select, proxies: [node-a, node-b]}
  - {name: 'hk / mYtV', type: select, proxies: [node-a, node-c]}
  - {name: Hidden, type: select, proxies: [node-a], hidden: true}
rules: ['MATCH,Proxy']
x-double-delays: {node-a: 120, node-b: 80, node-c: fail}
)";

// The path is compared as one text, so the order of the parameters and their escaping count. The
// streaming target is chosen when the name contains "mytv" in any case, and its request carries no
// expected status.
TEST_F(Telemetry, AGroupIsTestedAgainstTheTargetItsNameCallsFor) {
  auto e = start(groupTestSubscription);
  ASSERT_TRUE(e);
  const std::string generic = "url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";
  const std::string streaming = "url=https%3A%2F%2Fwww.mytvsuper.com%2Frobots.txt";
  struct Case {
    const char* group;
    std::string path;  // empty: refused before the test
    std::map<std::string, std::int64_t> delays;
  };
  // The name is looked up exactly, so "proxy" does not find "Proxy", and a hidden group is refused
  // like an unknown one. In a path the space becomes %20 and the slash %2F, which keeps the
  // group's name one segment.
  const std::vector<Case> cases = {
      {"Proxy",
       "/group/Proxy/delay?expected=204&timeout=6500&" + generic,
       {{"node-a", 120}, {"node-b", 80}}},
      {"MyTV-HK",
       "/group/MyTV-HK/delay?timeout=6500&" + streaming,
       {{"node-a", 120}, {"node-b", 80}}},
      {"hk / mYtV", "/group/hk%20%2F%20mYtV/delay?timeout=6500&" + streaming, {{"node-a", 120}}},
      {"proxy", "", {}},
      {"Hidden", "", {}},
      {"Missing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    env.controller().clear();
    auto delays = e->testGroup(bg, c.group);
    auto calls = env.controller().calls();
    if (c.path.empty()) {
      ASSERT_FALSE(delays);
      EXPECT_EQ(delays.error(), errors::invalidConnectionProfile);
      // The refusal comes after reading the groups and before any delay is measured, hence one
      // request.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].path, "/proxies");
      continue;
    }
    ASSERT_TRUE(delays) << delays.error().text();
    // A member that fails is absent from the result instead of having a delay of 0: "hk / mYtV"
    // holds node-a and node-c, and only node-a is reported.
    EXPECT_EQ(*delays, c.delays);
    // The first call reads the groups to check the name, the second runs the test.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "GET");
    EXPECT_EQ(calls[1].path, c.path);
  }
}

// Three failures at different points: reading the groups, the delay test itself, and decoding its
// reply. The first two give the same error, the last one a JSON type error.
TEST_F(Telemetry, AGroupTestReportsTheCoresRefusal) {
  auto e = start(groupTestSubscription);
  ASSERT_TRUE(e);
  env.controller().setScript(answering({{{"GET", "/proxies"}, CannedReply{500, ""}}}));
  EXPECT_EQ(e->testGroup(bg, "Proxy").error(), errors::controllerRequestFailed);
  // Every member failing: the core answers 504.
  env.controller().setScript(nullptr);
  std::string failing = groupTestSubscription;
  // Replaces everything from the key to the end of the text, which works because the delays are
  // its last entry.
  failing.replace(failing.find("x-double-delays"), std::string::npos,
                  "x-double-delays: {node-a: fail, node-b: fail, node-c: fail}\n");
  ASSERT_FALSE(e->reload(bg, failing));
  EXPECT_EQ(e->testGroup(bg, "Proxy").error(), errors::controllerRequestFailed);
  // The groups are not scripted and still come from the core, so the name is accepted and the test
  // gets as far as the delay "fast", a text where a number is needed.
  env.controller().setScript(
      answering({{{"GET",
                   "/group/Proxy/delay?expected=204&timeout=6500&url=https%3A%2F%2Fwww.gstatic.com%"
                   "2Fgenerate_204"},
                  CannedReply{200, R"({"node-a":"fast"})"}}}));
  EXPECT_TRUE(base::is(e->testGroup(bg, "Proxy").error(), base::jsonErrors::type));
}

// ---------------------------------------------------------------------------------------------
// The log stream.

using testsupport::eventually;

TEST_F(Telemetry, TheLogStreamFillsTheHistoriesNewestFirst) {
  auto e =
      start(subscription("x-double-log:\n  - {type: warning, payload: first}\n"
                         "  - {type: error, payload: second}\n"));
  ASSERT_TRUE(e);
  // The start-up lines reach the reader even though it connected after them.
  ASSERT_TRUE(eventually([&] {
    // Taken anew on each poll and released between polls, so that the reader can add lines
    // meanwhile.
    std::lock_guard lock(e->history.mu);
    // The error line is scripted after the warning. Once it is there the warning has been read as
    // well, and the snapshot below can expect both.
    return e->history.logs.size() >= 2 &&
           std::any_of(e->history.logs.begin(), e->history.logs.end(),
                       [](const engine::EngineLog& l) { return l.type == "error"; });
  }));
  auto [s, err] = e->snapshot(bg);
  ASSERT_FALSE(err) << err.text();
  ASSERT_GE(s.logs.size(), 2u);
  // The scripted lines came last, so they lead the snapshot's list.
  EXPECT_EQ(s.logs[0].type, "error");
  // The payloads "first" and "second" are not shown. For warnings and errors a fixed text that
  // depends on the type takes their place.
  EXPECT_EQ(s.logs[0].message, "内核运行错误");
  EXPECT_EQ(s.logs[1].type, "warning");
  EXPECT_EQ(s.logs[1].message, "内核运行警告");
  // Neighbouring lines may share one time, so equal times are accepted.
  for (std::size_t i = 1; i < s.logs.size(); ++i) EXPECT_GE(s.logs[i - 1].at, s.logs[i].at);
}

// ---------------------------------------------------------------------------------------------
// The checks reach an Origin (engine_env.h) whose certificate names the checked hosts; under
// Wine the fw-test-server that ctest starts as the fixture engine_origin.

std::vector<std::string> checkedHosts() {
  // Taken from the engine's own table of targets, so a service added there also gets its
  // certificate name and its remapping here.
  std::vector<std::string> hosts;
  for (const auto& target : engine::serviceTargets) hosts.emplace_back(target.host);
  hosts.emplace_back(engine::exitInfoHost);
  return hosts;
}

// An origin for the checked hosts, shared by the fixture below and by the timing test that cannot
// use the fixture.
class CheckOrigin : public Origin {
 public:
  CheckOrigin() : Origin(checkedHosts(), "engine_origin") {}
};

// The checked hosts all lead to the origin, except ChatGPT's, which leads to a closed port.
std::string remapped(int origin, int closed) {
  std::string yaml = "x-double-remap:\n";
  for (const std::string& host : checkedHosts()) {
    // One host goes to the closed port, so each run of the checks has a service that cannot be
    // reached beside others that answer.
    const int to = host == "chatgpt.com" ? closed : origin;
    yaml += "  '" + host + ":443': " + std::to_string(to) + "\n";
  }
  return yaml;
}

class Checks : public Telemetry {
 protected:
  // The origin has to be open before its port and certificate file are asked for. Nothing is
  // started here: each test starts its engine with the text prepared in yaml, after the
  // environment has been given the certificate file.
  void SetUp() override {
    const std::string why = origin.open();
    // Where the origin cannot be opened the tests are skipped with its reason, and their bodies do
    // not run.
    if (!why.empty()) GTEST_SKIP() << why;
    env.probeCaFile = origin.caFile();
    auto closed = closedPorts.take();
    ASSERT_TRUE(closed) << closed.error().text();
    yaml = subscription(remapped(origin.port(), *closed));
  }
  CheckOrigin origin;
  // Held for the whole test, so that ChatGPT's stays closed.
  testsupport::ReservedPorts closedPorts;
  // The default subscription with the remapping of the checked hosts, passed to start by each
  // test.
  std::string yaml;
};

// Status 0 stands for no answer and goes with 0 ms, while an answer counts at least 1 ms. A
// service is available from 200 to 399, so 301 passes and 404 does not.
void expectCheck(const ServiceCheck& got, const char* name, int status) {
  SCOPED_TRACE(name);
  EXPECT_EQ(got.name, name);
  EXPECT_EQ(got.httpStatus, status);
  EXPECT_EQ(got.available, status >= 200 && status < 400);
  if (status == 0) {
    EXPECT_EQ(got.milliseconds, 0);
  } else {
    EXPECT_GE(got.milliseconds, 1);
  }
}

TEST_F(Checks, EveryServiceReportsItsOwnOutcomeInTheFixedOrder) {
  auto e = start(yaml);
  ASSERT_TRUE(e);
  struct Case {
    int favicon;  // status of GitHub's and ChatGPT's page
    int github;
  };
  // A redirect, a refusal and a plain success. The 301 must be reported as it is: if the check
  // followed it, the status of another page would appear.
  for (Case c : {Case{301, 301}, Case{404, 404}, Case{200, 200}}) {
    SCOPED_TRACE(c.favicon);
    base::Json favicon = {{"path", "/favicon.ico"}, {"status", c.favicon}};
    if (c.favicon == 301) favicon["redirect"] = "https://github.com/";
    origin.setRoutes(base::Json::array({{{"path", "/generate_204"}, {"status", 204}}, favicon}));
    auto results = e->checkServices(bg);
    expectCheck(results[0], "Google", 204);
    expectCheck(results[1], "GitHub", c.github);
    expectCheck(results[2], "YouTube", 204);
    // The unreachable service reports its own failure and leaves the three others unaffected.
    expectCheck(results[3], "ChatGPT", 0);
  }
  // An ended context: no service answers.
  auto ended = base::Context::withCancel(bg);
  // Cancelled before the call, so no request can complete. The results still list each service by
  // name, in the table's order.
  ended.cancel();
  const auto none = e->checkServices(ended.ctx);
  for (std::size_t i = 0; i < none.size(); ++i)
    EXPECT_EQ(none[i], (ServiceCheck{std::string(engine::serviceTargets[i].name), 0, 0, false}));
}

TEST_F(Checks, TheExitAddressIsReadFromTheInformationService) {
  auto e = start(yaml);
  ASSERT_TRUE(e);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<ExitInfo> want;  // none: errors::couldNotStartCore
  };
  // The address stands at the very front, but the padding pushes the closing brace past the limit.
  // What is read up to there is incomplete JSON, and the check must refuse it rather than use the
  // address.
  const std::string padded =
      R"({"ip":"203.0.113.5","pad":")" + std::string(engine::maxExitInfoReply, 'x') + R"("})";
  // The organisation is split at the number: "AS15169 Google LLC" gives the name and the number
  // separately. With eleven digits, or with no name after it, the text is not split and stays
  // whole as the name. A name with a slash is dropped while its number is kept. An unusable
  // country or organisation only empties its field; an unusable address fails the check.
  const std::vector<Case> cases = {
      {"plain", 200, R"({"ip":"203.0.113.5","country":"US","org":"AS15169 Google LLC"})",
       ExitInfo{"203.0.113.5", "US", "Google LLC", "AS15169"}},
      {"members in any case, mapped address", 200,
       R"({"IP":"::ffff:198.51.100.7","Country":"DE","ORG":"AS3320 Deutsche Telekom AG"})",
       ExitInfo{"198.51.100.7", "DE", "Deutsche Telekom AG", "AS3320"}},
      {"lower-case country", 200, R"({"ip":"2001:DB8::1","country":"de","org":"AS1 One"})",
       ExitInfo{"2001:db8::1", "", "One", "AS1"}},
      {"ten digits", 200, R"({"ip":"203.0.113.5","org":"AS1234567890 Ten"})",
       ExitInfo{"203.0.113.5", "", "Ten", "AS1234567890"}},
      {"eleven digits", 200, R"({"ip":"203.0.113.5","org":"AS12345678901 Big Net"})",
       ExitInfo{"203.0.113.5", "", "AS12345678901 Big Net", ""}},
      {"no name after the number", 200, R"({"ip":"203.0.113.5","org":"AS64500"})",
       ExitInfo{"203.0.113.5", "", "AS64500", ""}},
      {"slash", 200, R"({"ip":"203.0.113.5","org":"AS64500 Example/Net"})",
       ExitInfo{"203.0.113.5", "", "", "AS64500"}},
      {"at sign", 200, R"({"ip":"203.0.113.5","org":"mail@example.net"})",
       ExitInfo{"203.0.113.5", "", "", ""}},
      {"trailing text", 200, R"({"ip":"203.0.113.5"} and more)",
       ExitInfo{"203.0.113.5", "", "", ""}},
      {"not JSON", 200, "<html>blocked</html>", std::nullopt},
      {"not 200", 500, R"({"ip":"203.0.113.5"})", std::nullopt},
      {"redirect", 302, R"({"ip":"203.0.113.5"})", std::nullopt},
      {"not an address", 200, R"({"ip":"300.1.1.1","country":"US"})", std::nullopt},
      {"no address", 200, R"({"country":"US"})", std::nullopt},
      {"address of another type", 200, R"({"ip":7})", std::nullopt},
      {"beyond the first 16384 bytes", 200, padded, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The route is set anew for each case, with the body passed on as it stands, so the reply can
    // be something other than JSON.
    origin.setRoutes(base::Json::array({{{"path", "/json"},
                                         {"status", c.status},
                                         {"contentType", "application/json"},
                                         {"body", c.body}}}));
    auto got = e->checkIP(bg);
    if (!c.want) {
      ASSERT_FALSE(got);
      // One error covers each of these failures, so a caller cannot tell a bad status from a bad
      // address.
      EXPECT_EQ(got.error(), errors::couldNotStartCore);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  }
  // No answer at all.
  auto ended = base::Context::withCancel(bg);
  ended.cancel();
  EXPECT_EQ(e->checkIP(ended.ctx).error(), errors::couldNotStartCore);
}

TEST_F(Checks, TrafficThroughTheMixedPortShowsInTheHistories) {
  auto e = start(yaml);
  ASSERT_TRUE(e);
  origin.setRoutes(base::Json::array({{{"path", "/generate_204"}, {"status", 204}}}));
  // This request is what the three histories are expected to show. Waiting for its answer first
  // means that the traffic has really passed.
  EXPECT_EQ(e->checkServices(bg)[0].httpStatus, 204);
  // Takes a new snapshot on each poll, because the lines travel through the log stream and can
  // arrive after the answer. The three entries must be present in the same snapshot.
  auto seen = [&] {
    auto [s, err] = e->snapshot(bg);
    const bool connection = std::any_of(s.recent.begin(), s.recent.end(), [](const auto& r) {
      return r.destination == "www.google.com:443" && r.network == "TCP";
    });
    const bool dns = std::any_of(s.dns.begin(), s.dns.end(), [](const auto& r) {
      return r.name == "www.google.com" && r.result == "127.0.0.1";
    });
    const bool log = std::any_of(s.logs.begin(), s.logs.end(), [](const auto& l) {
      // Only the beginning is compared; what follows the destination is left open.
      return l.type == "info" && l.message.starts_with("TCP → www.google.com:443");
    });
    return connection && dns && log;
  };
  EXPECT_TRUE(eventually(seen));
}

// ---------------------------------------------------------------------------------------------
// The reader on a manual clock: it opens the stream again one second after each end.

// The answers to the log stream calls, by their number from 1.
using LogAnswers = std::function<base::Result<CannedReply>(int call)>;

// Fails in the same way whatever the number of the call, which keeps the reader going from pause
// to pause.
base::Result<CannedReply> refused(int) {
  return base::fail(base::Error::wrap(net::errors::transport, "connection refused"));
}

// startEngine on the manual clock: time moves on in small steps while the start polls for
// readiness. The reader's first call waits until the start has returned, so that its pause
// begins on a clock that no longer moves by itself.
std::shared_ptr<Engine> startOnManualClock(EngineEnv& env, base::ManualClock& clock,
                                           const std::string& yaml, std::atomic<int>& logCalls,
                                           LogAnswers answers) {
  // The script holds a shared copy of the future, so it can still wait on it after this function
  // has returned.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  env.script = [&logCalls, answers,
                opened](const Call& call) -> std::optional<base::Result<CannedReply>> {
    // Leaves the other requests to the core; just the log stream is counted and scripted.
    if (call.path != "/logs?level=debug") return std::nullopt;
    // Counted before the wait, so the number can already be 1 while the first call is still held
    // back.
    const int n = ++logCalls;
    // The wait is bounded, so the reader's thread is released in the end even if the gate stays
    // shut.
    if (n == 1) opened.wait_for(30s);
    return answers(n);
  };
  env.clock = &clock;
  // The start runs on another thread because it waits for time that this thread has to supply: the
  // loop below moves the clock by 100 ms after each 20 ms of real waiting.
  auto result = std::async(std::launch::async, [&] { return env.start(yaml, noTun); });
  while (result.wait_for(20ms) != std::future_status::ready) clock.advance(100ms);
  auto started = result.get();
  // Opened after the last step of the clock. Otherwise part of the reader's first pause could
  // already be used up and the tests could not count on a full second. It is opened for a failed
  // start too.
  gate->set_value();
  EXPECT_TRUE(started) << started.error().text();
  return started ? *started : nullptr;
}

std::string logLine(std::string_view type, std::string_view payload) {
  return *base::writeJson(base::Json{{"type", type}, {"payload", payload}});
}

// A warning line of exactly `size` bytes.
std::string warningOfSize(std::size_t size) {
  // Subtracts the head and the two closing characters from the size. The head has 29 characters,
  // so a size of 40 leaves 9 for the payload; a size below 31 would wrap around and must not be
  // passed.
  const std::string head = R"({"type":"warning","payload":")";
  return head + std::string(size - head.size() - 2, 'w') + R"("})";
}

TEST(LogReader, OpensTheStreamAgainASecondAfterEveryEnd) {
  base::ManualClock clock;
  EngineEnv env;
  const WallTime arrival = utc(2024, 5, 1, 8, 0, 0);
  // A fixed wall time lets the test compare arrival times exactly. It is separate from the manual
  // clock, which drives the pauses.
  env.wallNow = [&] { return arrival; };
  // Each line tries one rule. A carriage return and members in any case are accepted; a payload
  // one byte too long, text that is no JSON and a numeric type are skipped. The payload of exactly
  // the limit is kept. A line of the greatest length is dropped for its payload but reading goes
  // on, so "still read" arrives. One byte more ends the stream, so the last error does not.
  const std::string body =
      logLine("info",
              "[TCP] 127.0.0.1:50000 --> a.test:443 match DomainSuffix(test) using "
              "Proxy[node-a]") +
      "\r\n" + R"({"TYPE":"warning","Payload":"in any case"})" + "\n" +
      logLine("warning", std::string(engine::maxLogPayload + 1, 'p')) + "\n" + "not json\n" +
      R"({"type":7,"payload":"x"})" + "\n" +
      logLine("warning", std::string(engine::maxLogPayload, 'q')) + "\n" +
      warningOfSize(engine::maxLogLine) + "\n" + logLine("error", "still read") + "\n" +
      warningOfSize(engine::maxLogLine + 1) + "\n" + logLine("error", "after the long line") + "\n";
  // Call 1 fails, call 2 is refused, call 3 gets a short stream, later ones fail again.
  std::atomic<int> logCalls{0};
  auto e = startOnManualClock(env, clock, subscription(), logCalls,
                              [&](int call) -> base::Result<CannedReply> {
                                if (call == 2) return CannedReply{401, R"({"message":"no"})"};
                                if (call == 3) return CannedReply{200, body};
                                return refused(call);
                              });
  ASSERT_TRUE(e);
  // After start only the reader's pause is armed.
  clock.blockUntil(1);
  // The count must stand at one here, as the loop below derives its numbers from it.
  ASSERT_EQ(logCalls, 1);
  for (int call = 2; call <= 5; ++call) {
    SCOPED_TRACE(call);
    // One millisecond short of the delay the pause must still be armed and no new call made; the
    // last millisecond then triggers it.
    clock.advance(engine::logReopenDelay - 1ms);
    EXPECT_EQ(clock.pendingTimers(), 1u) << "opened again too early";
    EXPECT_EQ(logCalls, call - 1);
    clock.advance(1ms);
    // Waits until the call has ended and the next pause is armed. Without this the count below
    // could be read before the reader has woken.
    clock.blockUntil(1);
    EXPECT_EQ(logCalls, call);
  }
  const auto streams = env.controller().logCalls();
  EXPECT_EQ(streams.size(), 5u);
  for (const Call& call : streams) {
    EXPECT_EQ(call.method, "GET");
    EXPECT_EQ(call.path, "/logs?level=debug");
    // The stream stays open for as long as the run lasts, so unlike the other requests it carries
    // no deadline.
    EXPECT_FALSE(call.timeLeft);
    EXPECT_EQ(call.authorization, "Bearer " + std::string(e->secret.view()));
  }

  // Held to the end of the test, as the checks below read the lists directly and not through a
  // snapshot.
  std::lock_guard lock(e->history.mu);
  std::vector<std::pair<std::string, std::string>> logs;
  for (const engine::EngineLog& l : e->history.logs) {
    logs.emplace_back(l.type, l.message);
    EXPECT_EQ(l.at, arrival);
  }
  // The history itself is in order of arrival, oldest first; the snapshot is what turns it round.
  EXPECT_THAT(logs, ElementsAre(std::make_pair("info", "TCP → a.test:443 · Proxy[node-a]"),
                                std::make_pair("warning", "内核运行警告"),
                                std::make_pair("warning", "内核运行警告"),
                                std::make_pair("error", "内核运行错误")));
  // Of the lines kept, only the info line describes a connection, and its start is the time at
  // which the line arrived.
  ASSERT_EQ(e->history.recent.size(), 1u);
  EXPECT_EQ(e->history.recent[0].destination, "a.test:443");
  EXPECT_EQ(e->history.recent[0].start, arrival);
}

TEST(LogReader, EndsWithTheRun) {
  base::ManualClock clock;
  EngineEnv env;
  std::atomic<int> logCalls{0};
  auto e = startOnManualClock(env, clock, subscription(), logCalls);
  ASSERT_TRUE(e);
  // Makes sure that the reader is in its pause, so that the stop below has to interrupt one.
  clock.blockUntil(1);
  e->stop();
  // The pause ends with the engine's context, not with the clock.
  auto bound = base::Context::withTimeout(bg, base::realClock(), 20s);
  while (clock.pendingTimers() != 0 && !bound.ctx.done()) std::this_thread::sleep_for(5ms);
  bound.cancel();
  EXPECT_EQ(clock.pendingTimers(), 0u);
  const int calls = logCalls;
  // Ten times the reopening delay: a reader still alive would call again.
  clock.advance(10s);
  EXPECT_EQ(logCalls, calls);
  e.reset();
}

// The group test makes two requests, one for the groups and one for the delays, and both have to
// show the limit.
TEST(GroupTestLimit, OneNineSecondLimitCoversBothRequests) {
  base::ManualClock clock;
  EngineEnv env;
  std::atomic<int> logCalls{0};
  auto e = startOnManualClock(env, clock, groupTestSubscription, logCalls);
  ASSERT_TRUE(e);
  struct Case {
    std::optional<base::Duration> callerLimit;
    base::Duration left;  // on both requests, the clock standing still
  };
  // The shorter limit holds: without one from the caller the engine's nine seconds apply, 4 s from
  // the caller stay 4 s, and 20 s are cut to 9 s.
  for (Case c : {Case{std::nullopt, engine::groupTestTimeout}, Case{4s, 4s}, Case{20s, 9s}}) {
    env.controller().clear();
    // A context without a limit, replaced in the next line when the case has one. That one runs on
    // the same manual clock as the engine, so the two limits can be compared.
    auto bounded = base::Context::withCancel(bg);
    if (c.callerLimit) bounded = base::Context::withTimeout(bg, clock, *c.callerLimit);
    ASSERT_TRUE(e->testGroup(bounded.ctx, "Proxy"));
    bounded.cancel();
    auto calls = env.controller().calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& call : calls) {
      ASSERT_TRUE(call.timeLeft) << call.path;
      // Compared exactly, which is possible because no time passes on the manual clock between the
      // call and the request.
      EXPECT_EQ(*call.timeLeft, c.left) << call.path;
    }
  }
}

// Repeats the set-up of the Checks fixture by hand, because the engine has to be started on the
// manual clock.
TEST(ServiceTiming, AnAnswerWithinTheFirstMillisecondCountsAsOne) {
  CheckOrigin origin;
  const std::string why = origin.open();
  if (!why.empty()) GTEST_SKIP() << why;
  origin.setRoutes(base::Json::array({{{"path", "/generate_204"}, {"status", 204}}}));
  base::ManualClock clock;
  EngineEnv env;
  env.probeCaFile = origin.caFile();
  std::atomic<int> logCalls{0};
  testsupport::ReservedPorts closedPorts;
  auto closed = closedPorts.take();
  ASSERT_TRUE(closed) << closed.error().text();
  auto e = startOnManualClock(env, clock, subscription(remapped(origin.port(), *closed)), logCalls);
  ASSERT_TRUE(e);
  // The manual clock stands still while the request runs.
  const auto results = e->checkServices(bg);
  // The measured time is 0 on a clock that stands still and is raised to 1, which sets an answered
  // service apart from one that gave no answer.
  EXPECT_EQ(results[0], (ServiceCheck{"Google", 1, 204, true}));
  EXPECT_EQ(results[3], (ServiceCheck{"ChatGPT", 0, 0, false}));
}

}  // namespace
}  // namespace enginetest
