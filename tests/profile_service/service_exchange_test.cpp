// The subscription client against the service double over real HTTPS (started by ctest as a
// fixture), natively and under Wine: the exact requests, the status mapping, the event stream
// and the unlock check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "profile/errors.h"
#include "profile/fetch.h"
#include "profile/service.h"
#include "profile/unlock.h"
#include "profile/watch.h"
#include "support/environment.h"
#include "support/remote_fixture.h"
#include "support/service_double_seams.h"

namespace profile {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The host in the URLs that link() builds. The double is reached through the seams, so this name
// is not looked up as a real server.
const std::string host1(serviceHosts[0]);

// A small but complete configuration, which fetch accepts, unlike the "just: text" body in
// FetchStatusMap. Its final newline matters: WatchFollowsTheStream appends "# changed" and needs
// that to start a line of its own.
const char* config = R"(proxies:
  - {name: "香港 01", type: ss, server: hk.example, port: 443, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ["香港 01"]}
rules:
  - MATCH,节点选择
)";

using testsupport::setEnv;

// The double runs outside these tests and keeps its script and request log from one test to the
// next. Hence each test sends its own script before it connects, and SetUp empties the log.
class ServiceExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the fixture the test is skipped, and control_ stays null; gtest does not enter a
    // test body after a skip or a fatal failure in SetUp.
    if (testsupport::fixtureRoot().empty())
      GTEST_SKIP() << "FW_TEST_SERVERS is not set (run through ctest)";
    ready_ = testsupport::readyLine("service_double");
    ASSERT_NE(testsupport::portOf(ready_, "https"), 0) << "no service double runs";
    control_ = std::make_unique<testsupport::ControlClient>(testsupport::portOf(ready_, "control"));
    // Counts such as "exactly one request" hold only if the log starts empty.
    ASSERT_EQ(control_->call("DELETE", "/requests").first, 204);
  }

  // The product's client settings with the two test seams: the double's CA, and every service
  // host's fixed port leading to the double.
  net::ClientOptions seams(net::ClientOptions o) const {
    return testsupport::serviceDoubleSeams(ready_, std::move(o));
  }

  // The assertion leaves only this helper, so a refused script is reported here while the calling
  // test runs on against the previous script.
  void script(const json& s) {
    auto [status, text] = control_->call("PUT", "/script", s.dump());
    ASSERT_EQ(status, 204) << text;
  }

  // Reads the log as it stands now. The query narrows it to one kind, as in "?exchange=events";
  // without it, requests of all kinds are returned.
  json requests(const std::string& query = "") {
    return json::parse(control_->call("GET", "/requests" + query).second);
  }

  // The token is the key under "links" in the script, so a test must use the same one in both
  // places.
  static std::string link(const std::string& token, const std::string& query = "") {
    return "https://" + host1 + ":" + std::to_string(servicePort) + "/sub/" + token + query;
  }

  std::map<std::string, std::string> ready_;
  std::unique_ptr<testsupport::ControlClient> control_;
};

TEST_F(ServiceExchange, FetchSendsTheRewrittenQueryAndHeaders) {
  script({{"links", {{"tok", {{"subscription", {{"body", config}}}}}}}});
  auto client = net::newClient(seams(fetchClientOptions()));
  auto bytes =
      fetch(base::Context::background(), *client,
            link("tok", "?target=clash-meta&format=v2&client=x&refresh=1&extra=1"), "windows");
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->view(), config);
  auto seen = requests("?exchange=subscription");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/sub/tok");
  // Traced from the link above: format, client and refresh get fixed values (v2 becomes clash, x
  // becomes desktop, 1 becomes 0), target is dropped, extra is kept, and the names come out
  // sorted.
  EXPECT_EQ(seen[0]["query"], "client=desktop&extra=1&format=clash&refresh=0");
  EXPECT_EQ(seen[0]["headers"]["accept"], "application/yaml, text/yaml, application/json");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "FerrowindVPN/1.0 Mihomo");
}

// Each case scripts the answer for "tok" and names the error fetch must map it to. The size case
// is 8,388,609 bytes, one more than FetchAtTheSizeLimitGoesOnToTheChecks lets through.
TEST_F(ServiceExchange, FetchStatusMap) {
  struct Case {
    const char* name;
    json subscription;
    bool disabled;
    // A reference, so it must name one of the lasting error constants; a temporary would not do
    // here.
    const base::Error& want;
    // Null where only the kind of error is checked; otherwise the exact message, which carries the
    // HTTP status.
    const char* text;
  } cases[] = {
      {"401", {{"status", 401}}, false, errors::unauthorized, nullptr},
      {"403", {{"status", 403}}, false, errors::unauthorized, nullptr},
      {"404", {{"status", 404}}, false, errors::unauthorized, nullptr},
      {"410", {{"status", 410}}, false, errors::unauthorized, nullptr},
      {"500", {{"status", 500}}, false, errors::httpStatus, "订阅暂时无法读取（HTTP 500）"},
      {"302 not followed",
       {{"status", 302}, {"location", link("other")}},
       false,
       errors::httpStatus,
       "订阅暂时无法读取（HTTP 302）"},
      {"disabled account", {{"body", config}}, true, errors::accountDisabled, nullptr},
      {"8 MiB + 1",
       {{"body", config}, {"bodySize", 8 * 1024 * 1024 + 1}},
       false,
       errors::incompleteConfiguration,
       nullptr},
      {"not a configuration",
       {{"body", "just: text\n"}},
       false,
       errors::incompleteConfiguration,
       nullptr},
  };
  auto client = net::newClient(seams(fetchClientOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "other", the target of the 302, has a good configuration. A client that followed the
    // redirect would therefore succeed and fail the checks below, instead of failing for some
    // other reason.
    script({{"links",
             {{"tok", {{"disabled", c.disabled}, {"subscription", c.subscription}}},
              {"other", {{"subscription", {{"body", config}}}}}}}});
    // Cleared in every round, since the count at the end covers this case alone.
    ASSERT_EQ(control_->call("DELETE", "/requests").first, 204);
    auto bytes = fetch(base::Context::background(), *client, link("tok"), "windows");
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(is(bytes.error(), c.want)) << bytes.error().text();
    if (c.text) {
      EXPECT_EQ(bytes.error().text(), c.text);
    }
    EXPECT_EQ(requests().size(), 1u) << "one request, nothing followed";
  }
}

// The limit is inclusive: a body padded to 8 << 20 = 8,388,608 bytes is still accepted, and its
// padding does not spoil the configuration.
TEST_F(ServiceExchange, FetchAtTheSizeLimitGoesOnToTheChecks) {
  script({{"links", {{"tok", {{"subscription", {{"body", config}, {"bodySize", 8 << 20}}}}}}}});
  auto client = net::newClient(seams(fetchClientOptions()));
  auto bytes = fetch(base::Context::background(), *client, link("tok"), "windows");
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->size(), std::size_t(8) << 20);
}

// The expected course is a first refresh with the current revision, an alive after about 50 ms,
// then a second refresh with a new revision once the body has been replaced.
TEST_F(ServiceExchange, WatchFollowsTheStream) {
  script({{"links",
           {{"tok",
             {{"subscription", {{"body", config}}},
              {"events", {{"open", {"current"}}, {"aliveMs", 50}}}}}}}});
  auto client = net::newClient(seams(streamClientOptions()));
  std::vector<Event> seen;
  // Declared outside the callback, because the thread must outlive the call that starts it and be
  // joined after watch returns.
  std::thread changer;
  base::Error err = watch(base::Context::background(), *client, base::realClock(),
                          link("tok", "?a=1"), [&](const Event& e) {
                            seen.push_back(e);
                            // True for exactly one event, so the thread is started once; assigning
                            // over a running std::thread would end the program. The separate
                            // thread lets the callback return, so that watch can go on reading
                            // while the change is made.
                            if (seen.size() == 2) {
                              // Change the subscription while the stream is open: the server pushes
                              // "refresh".
                              changer = std::thread([this] {
                                control_->call("PUT", "/links/tok/subscription",
                                               std::string(config) + "# changed\n");
                              });
                            }
                            // False ends the watch. The first refresh arrives with size 1 and is
                            // let through; the next refresh stops it, however many alive events
                            // came between.
                            return !(e.Kind == "refresh" && seen.size() > 1);
                          });
  // Not joinable if watch failed before the second event. Otherwise the join must come before
  // control_ is used again below and before the thread object is destroyed.
  if (changer.joinable()) changer.join();
  EXPECT_FALSE(err) << err.text();
  // At least three rather than exactly three, as more alive events may arrive before the pushed
  // refresh.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().Kind, "refresh");
  EXPECT_EQ(seen[1].Kind, "alive");
  EXPECT_EQ(seen[1].Revision, seen.front().Revision);
  EXPECT_EQ(seen.back().Kind, "refresh");
  EXPECT_NE(seen.back().Revision, seen.front().Revision);
  auto stream = requests("?exchange=events");
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream[0]["path"], "/sub-events/tok");
  EXPECT_EQ(stream[0]["query"], "") << "query and fragment are dropped";
  EXPECT_EQ(stream[0]["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(stream[0]["headers"]["cache-control"], "no-cache");
  EXPECT_EQ(stream[0]["headers"]["user-agent"], "FerrowindVPN/1.0");
}

TEST_F(ServiceExchange, WatchDisabledWithItsNode) {
  script({{"links",
           {{"tok",
             {{"disabled", true},
              {"subscription", {{"body", config}}},
              {"events", {{"open", {"current"}}, {"blockedNode", true}}}}}}}});
  auto client = net::newClient(seams(streamClientOptions()));
  std::optional<Event> got;
  base::Error err = watch(base::Context::background(), *client, base::realClock(), link("tok"),
                          [&](const Event& e) {
                            // Copied out, since the checks run after the callback and watch have
                            // returned.
                            got = e;
                            return false;
                          });
  EXPECT_FALSE(err) << err.text();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kind, "disabled");
  // Fatal, because the name on the next line is taken from this node.
  ASSERT_TRUE(got->BlockedNode) << "the double and the client share the placeholder password";
  EXPECT_EQ(got->DisabledNodeName(), "⛔ 账号已停用");
}

// The callback in this test never asks to stop, so watch can return only because the opening was
// refused or the stream broke a rule or ended.
TEST_F(ServiceExchange, WatchRefusals) {
  struct Case {
    const char* name;
    json events;
    const base::Error& want;
  } cases[] = {
      {"403", {{"status", 403}}, errors::unauthorized},
      {"410", {{"status", 410}}, errors::unauthorized},
      {"500", {{"status", 500}}, errors::unreachable},
      {"wrong media type", {{"contentType", "text/plain"}}, errors::unreachable},
      {"stream ends", {{"open", {"current"}}, {"closeAfterEvents", 1}}, errors::unreachable},
      {"begins with alive", {{"open", {"alive", "refresh"}}}, errors::unreachable},
  };
  auto client = net::newClient(seams(streamClientOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"links", {{"tok", {{"subscription", {{"body", config}}}, {"events", c.events}}}}}});
    int events = 0;
    base::Error err = watch(base::Context::background(), *client, base::realClock(), link("tok"),
                            [&](const Event&) {
                              ++events;
                              return true;
                            });
    EXPECT_TRUE(is(err, c.want)) << err.text();
    // A stream must open with something other than alive: the error comes before the callback has
    // seen a single event, although a refresh follows in the script.
    if (std::string(c.name) == "begins with alive") {
      EXPECT_EQ(events, 0);
    }
  }
}

// The media type is compared without its parameters: this one passes, while text/plain in
// WatchRefusals does not.
TEST_F(ServiceExchange, WatchWithTheCharsetParameter) {
  script({{"links",
           {{"tok",
             {{"subscription", {{"body", config}}},
              {"events",
               {{"open", {"current"}}, {"contentType", "text/event-stream; charset=utf-8"}}}}}}}});
  auto client = net::newClient(seams(streamClientOptions()));
  base::Error err = watch(base::Context::background(), *client, base::realClock(), link("tok"),
                          [](const Event&) { return false; });
  EXPECT_FALSE(err) << err.text();
}

TEST_F(ServiceExchange, UnlockStatusMap) {
  // "wrong" is deliberately not listed, so it gets the default 401.
  script({{"unlock",
           {{"passwords", {{"right", 204}, {"bad", 400}, {"many", 429}, {"odd", 200}}},
            {"defaultStatus", 401}}}});
  struct Case {
    const char* password;
    // Held by value, unlike in the other tables, so that an empty error can stand for success.
    // Only 204 counts as success: "odd" answers 200 and must still be refused.
    base::Error want;
  } cases[] = {
      {"right", {}},
      {"bad", errors::invalidPassword},
      {"wrong", errors::wrongPassword},
      {"many", errors::tooManyAttempts},
      {"odd", errors::unlockUnavailable},
  };
  auto client = net::newClient(seams(unlockClientOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    base::Error err = verifyUnlock(base::Context::background(), *client, c.password);
    if (c.want) {
      EXPECT_TRUE(is(err, c.want)) << err.text();
    } else {
      EXPECT_FALSE(err) << err.text();
    }
  }
  auto seen = requests("?exchange=unlock");
  // The log is not cleared between cases, so it holds one request per case in table order, and
  // seen[0] belongs to "right".
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/vpn-unlock/v1");
  EXPECT_EQ(seen[0]["body"], R"({"password":"right"})");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["cache-control"], "no-store");
}

TEST_F(ServiceExchange, UnlockGoesDirectDespiteAnEnvironmentProxy) {
  script({{"unlock", {{"passwords", {{"right", 204}}}}}});
  // Nothing listens on the discard port: a request that took this proxy would fail.
  setEnv("HTTPS_PROXY", "http://127.0.0.1:9");
  auto client = net::newClient(seams(unlockClientOptions()));
  base::Error err = verifyUnlock(base::Context::background(), *client, "right");
  // Reset before the check, so that later tests in this process do not meet the dead proxy.
  setEnv("HTTPS_PROXY", "");
  EXPECT_FALSE(err) << err.text();
}

}  // namespace
}  // namespace profile
