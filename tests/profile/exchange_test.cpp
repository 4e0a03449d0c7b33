// The exchanges with the subscription and unlock servers over HTTPS, against the scripted local
// server. The clients are the product's, plus the test seams: they trust the test CA and reach
// every service host on the service port at the local server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "net/http.h"
#include "profile/errors.h"
#include "profile/fetch.h"
#include "profile/service.h"
#include "profile/test_util.h"
#include "profile/unlock.h"
#include "profile/watch.h"
#include "support/connect_proxy.h"
#include "support/environment.h"
#include "support/https_test_server.h"
#include "support/ports/temp_dir.h"
#include "support/test_ca.h"

namespace profile {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsTestServer;
using testsupport::RecordedRequest;
using testsupport::Route;

const std::string revision(64, 'c');

std::string authority(std::size_t host = 0) {
  return std::string(serviceHosts[host]) + ":" + std::to_string(servicePort);
}

// Clears the proxy variables for a test and puts them back after it.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : names) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      testsupport::unsetEnv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : names) testsupport::unsetEnv(name);
    for (const auto& [name, value] : saved_) testsupport::setEnv(name.c_str(), value);
  }

 private:
  static constexpr const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                          "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

class Exchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    std::vector<std::string> names(serviceHosts.begin(), serviceHosts.end());
    auto files = testsupport::makeTestCertificates(dir_->path(), names);
    ASSERT_TRUE(files) << files.error().text();
    files_ = *files;
    testsupport::ServerOptions options;
    options.certFile = files_.certFile;
    options.keyFile = files_.keyFile;
    auto started = HttpsTestServer::start(options);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started).release();
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    server_->setRoutes({});
    server_->clearRequests();
  }

  // The product's options with the test seams, every service host reaching `port`.
  static net::ClientOptions withSeams(net::ClientOptions o, int port = 0) {
    o.testCaFile = files_.caFile.string();
    for (std::string_view host : serviceHosts)
      o.testConnectTo.push_back(std::string(host) + ":" + std::to_string(servicePort) +
                                ":127.0.0.1:" + std::to_string(port ? port : server_->port()));
    return o;
  }

  static Route route(std::string path, int status, std::string body = "",
                     std::string contentType = "text/yaml; charset=utf-8") {
    Route r;
    r.path = std::move(path);
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
  }

  static std::vector<RecordedRequest> requests() { return server_->requests(); }

  ProxyEnvironment environment_;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::TestCertificateFiles files_;
  static inline HttpsTestServer* server_ = nullptr;
};

// A complete configuration padded with a comment to exactly `size` bytes.
std::string configurationOfSize(std::size_t size) {
  std::string text(testing::minimalConfiguration);
  text += "#";
  text.resize(size - 1, 'x');
  return text + "\n";
}

TEST_F(Exchange, FetchRewritesTheQueryAndSendsItsHeaders) {
  struct Case {
    std::string rest;
    std::string kind;
    std::size_t host;
    std::string query;
  } cases[] = {
      {"/sub/tok", "windows", 0, "client=desktop&format=clash&refresh=0"},
      {"/sub/tok?target=clash&format=v2ray&client=x&refresh=1&a=b", "windows", 1,
       "a=b&client=desktop&format=clash&refresh=0"},
      {"/sub/tok?z=%20+1&a=", "android", 2, "a=&client=mobile&format=clash&refresh=0&z=++1"},
      {"/sub/tok?", "openwrt", 0, "client=router&format=clash&refresh=0"},
      {"/sub/tok?Format=x", "ios", 0, "Format=x&client=mobile&format=clash&refresh=0"},
  };
  server_->setRoutes({route("/sub/tok", 200, std::string(testing::minimalConfiguration))});
  auto client = net::newClient(withSeams(fetchClientOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    server_->clearRequests();
    auto got = fetch({}, *client, testing::link(c.rest, c.host), c.kind);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->view(), testing::minimalConfiguration);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/sub/tok");
    EXPECT_EQ(seen[0].query, c.query);
    EXPECT_EQ(seen[0].header("Host"), authority(c.host));
    EXPECT_EQ(seen[0].header("Accept"), "application/yaml, text/yaml, application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "FerrowindVPN/1.0 Mihomo");
  }
}

TEST_F(Exchange, FetchReplies) {
  const std::string marker =
      "proxies:\n  - {name: ⛔ 账号已停用, type: ss, server: 127.0.0.1, port: 9}\n"
      "proxy-groups: [{name: g, proxies: [⛔ 账号已停用]}]\nrules: ['MATCH,g']\n";
  struct Case {
    std::string name;
    Route route;
    base::Error expected;
    std::string text;  // the error's text when it must be checked
  };
  auto redirect = route("/sub/tok", 302);
  redirect.redirect = testing::link("/sub/other");
  auto cut = route("/sub/tok", 200, configurationOfSize(4096));
  cut.abortAfter = 100;
  const std::string config(testing::minimalConfiguration);
  const Case cases[] = {
      {"200", route("/sub/tok", 200, config), {}, ""},
      {"exactly 8 MiB", route("/sub/tok", 200, configurationOfSize(maxConfigurationSize)), {}, ""},
      {"one byte more", route("/sub/tok", 200, configurationOfSize(maxConfigurationSize + 1)),
       errors::incompleteConfiguration, ""},
      {"9 MiB", route("/sub/tok", 200, configurationOfSize(9 << 20)),
       errors::incompleteConfiguration, ""},
      {"empty", route("/sub/tok", 200, ""), errors::incompleteConfiguration, ""},
      {"disabled marker", route("/sub/tok", 200, marker), errors::accountDisabled, ""},
      {"body cut", cut, errors::unreachable, ""},
      {"401", route("/sub/tok", 401, config), errors::unauthorized, ""},
      {"403", route("/sub/tok", 403), errors::unauthorized, ""},
      {"404", route("/sub/tok", 404), errors::unauthorized, ""},
      {"410", route("/sub/tok", 410), errors::unauthorized, ""},
      {"302 is not followed", redirect, errors::httpStatus, "订阅暂时无法读取（HTTP 302）"},
      {"500", route("/sub/tok", 500, config), errors::httpStatus, "订阅暂时无法读取（HTTP 500）"},
      {"204", route("/sub/tok", 204), errors::httpStatus, "订阅暂时无法读取（HTTP 204）"},
  };
  auto client = net::newClient(withSeams(fetchClientOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The redirect target would serve a valid subscription.
    server_->setRoutes({c.route, route("/sub/other", 200, config)});
    server_->clearRequests();
    auto got = fetch({}, *client, testing::link("/sub/tok"), "windows");
    if (!c.expected) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->view(), c.route.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::is(got.error(), c.expected)) << got.error().text();
      if (!c.text.empty()) {
        EXPECT_EQ(got.error().text(), c.text);
      }
    }
    EXPECT_EQ(requests().size(), 1u);
  }
}

TEST_F(Exchange, FetchTransportFailures) {
  // Nothing listens on the port of a server that has stopped.
  int closedPort = 0;
  {
    testsupport::ServerOptions options;
    options.tls = false;
    auto other = HttpsTestServer::start(options);
    ASSERT_TRUE(other);
    closedPort = (*other)->port();
  }
  auto refused = net::newClient(withSeams(fetchClientOptions(), closedPort));
  auto got = fetch({}, *refused, testing::link(), "windows");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), errors::unreachable);

  // The caller's context ends while the server has not answered.
  Route slow = route("/sub/tok", 200, std::string(testing::minimalConfiguration));
  slow.hold = true;
  server_->setRoutes({slow});
  auto client = net::newClient(withSeams(fetchClientOptions()));
  base::CancelableContext ctx = base::Context::withCancel({});
  std::thread canceller([&] {
    server_->waitForRequests(1, 30s);
    ctx.cancel();
  });
  got = fetch(ctx.ctx, *client, testing::link("/sub/tok"), "windows");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), errors::unreachable);
}

std::string event(std::string_view kind, std::string_view rev = revision) {
  return "event: " + std::string(kind) + "\ndata: " + std::string(rev) + "\n\n";
}

Route stream(std::vector<std::string> pieces, std::string contentType = "text/event-stream",
             int status = 200) {
  Route r;
  r.path = "/sub-events/tok";
  r.status = status;
  r.contentType = std::move(contentType);
  r.pieces = std::move(pieces);
  r.chunked = true;
  return r;
}

TEST_F(Exchange, WatchRequestAndEvents) {
  server_->setRoutes({stream({event("refresh"), event("alive"), event("alive")})});
  auto client = net::newClient(withSeams(streamClientOptions()));
  std::vector<std::string> kinds;
  base::Error end = watch({}, *client, base::realClock(), testing::link("/sub/tok?client=x", 1),
                          [&](const Event& e) {
                            kinds.push_back(e.Kind);
                            return kinds.size() < 2;
                          });
  EXPECT_FALSE(end) << end.text();
  EXPECT_EQ(kinds, (std::vector<std::string>{"refresh", "alive"}));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/sub-events/tok");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].header("Host"), authority(1));
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(seen[0].header("User-Agent"), "FerrowindVPN/1.0");
}

TEST_F(Exchange, WatchReplies) {
  Route redirect = stream({event("refresh")}, "text/event-stream", 302);
  redirect.redirect = testing::link("/sub-events/other");
  struct Case {
    std::string name;
    Route route;
    base::Error expected;
    std::size_t events;
  };
  const Case cases[] = {
      {"event stream with a charset",
       stream({event("refresh")}, "text/event-stream; charset=utf-8"),
       {},
       1},
      {"other media type", stream({event("refresh")}, "text/plain"), errors::unreachable, 0},
      {"stream ends", stream({event("refresh"), event("alive")}), errors::unreachable, 2},
      {"protocol violation", stream({event("alive")}), errors::unreachable, 0},
      {"401", stream({}, "text/event-stream", 401), errors::unauthorized, 0},
      {"403", stream({}, "text/event-stream", 403), errors::unauthorized, 0},
      {"404", stream({}, "text/event-stream", 404), errors::unauthorized, 0},
      {"410", stream({}, "text/event-stream", 410), errors::unauthorized, 0},
      {"500", stream({}, "text/event-stream", 500), errors::unreachable, 0},
      {"302 is not followed", redirect, errors::unreachable, 0},
  };
  auto client = net::newClient(withSeams(streamClientOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setRoutes({c.route, stream({event("refresh")})});
    server_->clearRequests();
    std::size_t events = 0;
    base::Error end =
        watch({}, *client, base::realClock(), testing::link("/sub/tok"), [&](const Event&) {
          ++events;
          // Stop after the first event only where no error is expected.
          return static_cast<bool>(c.expected);
        });
    EXPECT_EQ(end, c.expected) << end.text();
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(requests().size(), 1u);
  }
}

// The idle timer runs on a manual clock: 75 seconds pass in the handler of the first event, and
// the stream, whose next event the server holds back, is cut without any real wait.
TEST_F(Exchange, WatchIsCutAfter75IdleSeconds) {
  Route r = stream({event("refresh"), event("alive")});
  r.pieceDelay = std::chrono::minutes(10);  // the server's stop ends the delay
  server_->setRoutes({r});
  auto client = net::newClient(withSeams(streamClientOptions()));
  base::ManualClock clock;
  int events = 0;
  base::Error end = watch({}, *client, clock, testing::link("/sub/tok"), [&](const Event&) {
    ++events;
    clock.advance(watchIdleLimit);
    return true;
  });
  EXPECT_EQ(end, errors::unreachable) << end.text();
  EXPECT_EQ(events, 1);
}

TEST_F(Exchange, UnlockReplies) {
  struct Case {
    std::string name;
    Route route;
    base::Error expected;
  };
  auto unlock = [](int status) {
    Route r;
    r.method = "POST";
    r.path = std::string(unlockPath);
    r.status = status;
    return r;
  };
  Route redirect = unlock(302);
  redirect.redirect = "https://" + authority() + "/vpn-unlock/v2";
  Route accepted = unlock(204);
  accepted.path = "/vpn-unlock/v2";
  const Case cases[] = {
      {"204", unlock(204), {}},
      {"200", unlock(200), errors::unlockUnavailable},
      {"400", unlock(400), errors::invalidPassword},
      {"401", unlock(401), errors::wrongPassword},
      {"429", unlock(429), errors::tooManyAttempts},
      {"302 is not followed", redirect, errors::unlockUnavailable},
  };
  auto client = net::newClient(withSeams(unlockClientOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setRoutes({c.route, accepted});
    server_->clearRequests();
    const std::string password = std::string(508, 'p') + "密";  // 511 bytes
    EXPECT_EQ(verifyUnlock({}, *client, password + "!"), c.expected);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, unlockPath);
    EXPECT_EQ(seen[0].header("Host"), authority(0));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Cache-Control"), "no-store");
    EXPECT_EQ(seen[0].body, R"({"password":")" + password + R"(!"})");
  }
}

// With a proxy in the environment the fetch goes through it and the unlock check still goes
// direct.
TEST_F(Exchange, UnlockIgnoresTheEnvironmentProxy) {
  testsupport::ProxyOptions proxyOptions;
  for (std::size_t i = 0; i < serviceHosts.size(); ++i)
    proxyOptions.remap[authority(i)] = server_->port();
  auto proxy = testsupport::ConnectProxy::start(proxyOptions);
  ASSERT_TRUE(proxy) << proxy.error().text();
  testsupport::setEnv("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string((*proxy)->port()));

  Route unlock;
  unlock.method = "POST";
  unlock.path = std::string(unlockPath);
  unlock.status = 204;
  server_->setRoutes({unlock, route("/sub/tok", 200, std::string(testing::minimalConfiguration))});

  auto fetchClient = net::newClient(withSeams(fetchClientOptions()));
  auto got = fetch({}, *fetchClient, testing::link("/sub/tok"), "windows");
  ASSERT_TRUE(got) << got.error().text();
  auto targets = (*proxy)->targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].method, "CONNECT");

  (*proxy)->clearTargets();
  auto unlockClient = net::newClient(withSeams(unlockClientOptions()));
  EXPECT_FALSE(verifyUnlock({}, *unlockClient, "password"));
  EXPECT_TRUE((*proxy)->targets().empty());
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace profile
