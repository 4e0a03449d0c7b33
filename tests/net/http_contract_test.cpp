// The HTTP client against a real local server (fw-test-server, started by ctest as a fixture),
// one table of cases for the native build and the Windows build under Wine alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/http.h"
#include "support/environment.h"
#include "support/remote_fixture.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* host = "svc.test";

using testsupport::underWine;

// An https port of 0 stands for "no server runs"; the fixture and the TLS 1.3 test both check for
// it before they send.
struct Server {
  int https = 0, http = 0, proxy = 0, control = 0;
  std::string ca, untrustedCa;
};

// The fw-test-server in FW_TEST_SERVERS/name, if one runs there.
Server readServer(const char* name) {
  auto ready = testsupport::readyLine(name);
  Server s;
  s.https = testsupport::portOf(ready, "https");
  s.http = testsupport::portOf(ready, "http");
  s.proxy = testsupport::portOf(ready, "proxy");
  s.control = testsupport::portOf(ready, "control");
  s.ca = ready["ca"];
  // Just a path is built here. CertificateFromAnotherCaRefused checks that the file can be opened
  // before relying on it.
  s.untrustedCa = ready["dir"] + "/untrusted-ca.pem";
  return s;
}

base::SecretBuffer bytes(std::string_view text) {
  return base::SecretBuffer::copyOf(text);
}

// Routes, the request log and the proxy log live in the server process and outlast a single test.
// SetUp empties the two logs but leaves the routes, so a test scripts its routes before it sends.
// Control calls go to a separate port and use the test's own ControlClient, not the client under
// test.
class HttpContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = readServer("net_server"); }

  void SetUp() override {
    // The skip comes before the port check so that a run outside ctest is reported as skipped, not
    // failed. Either exit from SetUp keeps the test body from running.
    if (testsupport::fixtureRoot().empty())
      GTEST_SKIP() << "FW_TEST_SERVERS is not set (run through ctest)";
    ASSERT_NE(server_.https, 0) << "no fw-test-server runs in FW_TEST_SERVERS/net_server";
    control_ = std::make_unique<testsupport::ControlClient>(server_.control);
    // Tests count entries, for example exactly one request after a redirect, so leftovers of an
    // earlier test would break them.
    ASSERT_EQ(controlCall("DELETE", "/requests", "").first, 204);
    ASSERT_EQ(controlCall("DELETE", "/proxy-targets", "").first, 204);
  }

  std::pair<int, std::string> controlCall(const std::string& method, const std::string& path,
                                          const std::string& body) {
    return control_->call(method, path, body);
  }

  // ASSERT_EQ needs a function that returns void. When it fails it leaves just this helper, and
  // the calling test runs on with the failure recorded.
  void routes(const nlohmann::json& list) {
    auto [status, text] = controlCall("PUT", "/routes", list.dump());
    ASSERT_EQ(status, 204) << text;
  }

  // The query is appended to the path as it stands, so a caller has to include the question mark.
  nlohmann::json recorded(const std::string& query = "") {
    return nlohmann::json::parse(controlCall("GET", "/requests" + query, "").second);
  }

  ClientOptions options() const {
    ClientOptions o;
    o.proxy = ProxyMode::none;
    o.testCaFile = server_.ca;
    o.testConnectTo = {std::string(host) + ":" + std::to_string(server_.https) +
                       ":127.0.0.1:" + std::to_string(server_.https)};
    return o;
  }

  std::string url(const std::string& path) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.https) + path;
  }

  Request get(const std::string& path) const {
    Request r;
    r.url = url(path);
    return r;
  }

  static Server server_;
  std::unique_ptr<testsupport::ControlClient> control_;
};

Server HttpContract::server_;

// What a case checks about the outcome of a send followed by reading the whole body.
enum class Outcome { ok, timeout, transport, tooLarge };

// One scripted route and what must come of it. The status is compared when send gives a reply, so
// a case that fails before the headers puts 0 there. A null body means that the content is not
// compared.
struct Case {
  const char* name;
  nlohmann::json route;
  // Takes the fixture's options by value and returns the changed copy, so one row's limits cannot
  // leak into the next.
  ClientOptions (*tune)(ClientOptions);
  std::size_t readLimit;
  Outcome outcome;
  int status;
  const char* body;
};

ClientOptions asIs(ClientOptions o) {
  return o;
}
// 300 ms lies between the two header delays in the table: 50 ms has to pass and 3000 ms has to
// time out.
ClientOptions headerLimit(ClientOptions o) {
  o.responseHeaderLimit = 300ms;
  return o;
}
// Four pieces 300 ms apart need at least 900 ms for the three gaps, so 400 ms runs out while the
// body is arriving, after the headers with status 200.
ClientOptions overallLimit(ClientOptions o) {
  o.overallLimit = 400ms;
  return o;
}
ClientOptions noKeepAlive(ClientOptions o) {
  o.keepAlive = false;
  return o;
}

// The size rows pin the boundary: with a limit of 1048576 bytes a body of that size is read and
// one of 1048577 is refused. The dropped connection gets a limit of 8 MiB for a 1 MiB body, so
// that the limit cannot be what ends the read.
const Case cases[] = {
    {"plain reply",
     {{"path", "/a"}, {"status", 200}, {"body", "hello"}},
     asIs,
     1 << 20,
     Outcome::ok,
     200,
     "hello"},
    {"Chinese body, no keep-alive",
     {{"path", "/a"}, {"status", 200}, {"body", "订阅"}},
     noKeepAlive,
     1 << 20,
     Outcome::ok,
     200,
     "订阅"},
    {"redirect is the reply",
     {{"path", "/a"}, {"status", 302}, {"redirect", "https://alt.test/next"}},
     asIs,
     1 << 20,
     Outcome::ok,
     302,
     nullptr},
    {"error status is a reply",
     {{"path", "/a"}, {"status", 503}, {"body", "busy"}},
     asIs,
     1 << 20,
     Outcome::ok,
     503,
     "busy"},
    {"chunked pieces",
     {{"path", "/a"}, {"pieces", {"ab", "cd", "ef"}}, {"pieceDelayMs", 20}},
     asIs,
     1 << 20,
     Outcome::ok,
     200,
     "abcdef"},
    {"header wait over its limit",
     {{"path", "/a"}, {"headerDelayMs", 3000}, {"body", "x"}},
     headerLimit,
     1 << 20,
     Outcome::timeout,
     0,
     nullptr},
    {"header wait within its limit",
     {{"path", "/a"}, {"headerDelayMs", 50}, {"body", "x"}},
     headerLimit,
     1 << 20,
     Outcome::ok,
     200,
     "x"},
    {"overall limit covers the body",
     {{"path", "/a"}, {"pieces", {"a", "b", "c", "d"}}, {"pieceDelayMs", 300}},
     overallLimit,
     1 << 20,
     Outcome::timeout,
     200,
     nullptr},
    {"body at its limit",
     {{"path", "/a"}, {"bodySize", 1 << 20}},
     asIs,
     1 << 20,
     Outcome::ok,
     200,
     nullptr},
    {"body over its limit",
     {{"path", "/a"}, {"bodySize", (1 << 20) + 1}},
     asIs,
     1 << 20,
     Outcome::tooLarge,
     200,
     nullptr},
    {"connection dropped mid-body",
     {{"path", "/a"}, {"bodySize", 1 << 20}, {"abortAfter", 4096}},
     asIs,
     8 << 20,
     Outcome::transport,
     200,
     nullptr},
};

TEST_F(HttpContract, Table) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes(nlohmann::json::array({c.route}));
    // The limits are part of the client's options, so each case builds its own client.
    auto client = newClient(c.tune(options()));
    auto res = client->send(base::Context::background(), get("/a"));
    // Collects the failure of either stage. The header timeout comes out of send, while the
    // overall limit, the size limit and the dropped connection show up in readAll, after a reply
    // with status 200.
    Error err;
    std::string body;
    if (res) {
      EXPECT_EQ(res->status, c.status);
      auto all = res->body->readAll(c.readLimit);
      if (all)
        body = std::string(all->view());
      else
        err = all.error();
    } else {
      err = res.error();
    }
    switch (c.outcome) {
      case Outcome::ok:
        EXPECT_FALSE(err) << err.text();
        // The redirect and the 1 MiB body leave this null: there the status and the absence of an
        // error are the whole check.
        if (c.body) {
          EXPECT_EQ(body, c.body);
        }
        break;
      case Outcome::timeout:
        // A timeout has to match both the HTTP error and the general deadline error, yet not
        // cancellation, so that a caller can tell a limit that ran out from a cancel.
        EXPECT_TRUE(is(err, errors::timeout)) << err.text();
        EXPECT_TRUE(is(err, base::errors::deadlineExceeded));
        EXPECT_FALSE(is(err, base::errors::canceled));
        break;
      case Outcome::transport:
        EXPECT_TRUE(is(err, errors::transport)) << err.text();
        // A connection that breaks must not pass for a limit that ran out.
        EXPECT_FALSE(is(err, base::errors::deadlineExceeded));
        break;
      case Outcome::tooLarge:
        EXPECT_TRUE(is(err, errors::bodyTooLarge)) << err.text();
        break;
    }
  }
}

TEST_F(HttpContract, RedirectIsNotFollowed) {
  // The target is scripted too, so a client that followed the redirect would get a 200 from it and
  // leave a second entry in the log.
  routes(nlohmann::json::array({{{"path", "/a"}, {"status", 301}, {"redirect", url("/b")}},
                                {{"path", "/b"}, {"status", 200}, {"body", "followed"}}}));
  auto res = newClient(options())->send(base::Context::background(), get("/a"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 301);
  // A missing header becomes an empty string and fails the comparison, instead of an empty
  // optional being dereferenced.
  EXPECT_EQ(res->headers.get("location").value_or(""), url("/b"));
  res->body->close();
  auto seen = recorded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/a");
}

TEST_F(HttpContract, ConnectionOverrideStandsInForAFixedPort) {
  routes(nlohmann::json::array({{{"path", "/sub/x"}, {"body", "fixed port"}}}));
  ClientOptions o = options();
  // Replaces the mapping from options(), whose port differs from the one in this URL. Nothing has
  // to listen on 31877: the entry turns svc.test:31877 into the server's real port.
  o.testConnectTo = {std::string(host) + ":31877:127.0.0.1:" + std::to_string(server_.https)};
  Request r;
  r.url = "https://" + std::string(host) + ":31877/sub/x";
  auto res = newClient(o)->send(base::Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  auto body = res->body->readAll(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->view(), "fixed port");
}

TEST_F(HttpContract, RequestIsSentAsGiven) {
  routes(nlohmann::json::array({{{"method", "POST"}, {"path", "/unlock"}, {"status", 204}}}));
  Request r;
  r.method = "POST";
  // The route is scripted as /unlock without the query; the server logs the query as a field of
  // its own.
  r.url = url("/unlock?x=1");
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Cache-Control", "no-store");
  // Text outside ASCII shows that the body reaches the server unchanged.
  r.body = bytes(R"({"password":"密码"})");
  auto res = newClient(options())->send(base::Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 204);
  auto seen = recorded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["query"], "x=1");
  EXPECT_EQ(seen[0]["body"], R"({"password":"密码"})");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["cache-control"], "no-store");
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
  EXPECT_FALSE(seen[0]["headers"].contains("accept")) << "no Accept unless asked";
}

TEST_F(HttpContract, LinesOfAStream) {
  // The pieces cover the ways a line can arrive: ended by CRLF or by LF, empty, split over two
  // pieces ("data: par" and "tial"), and last without a line end. The terminators are not part of
  // the result.
  routes(nlohmann::json::array(
      {{{"path", "/events"},
        {"contentType", "text/event-stream"},
        {"pieces", {"event: refresh\r\ndata: 1\n", "\n", "data: par", "tial\n", "last"}},
        {"pieceDelayMs", 10}}}));
  auto res = newClient(options())->send(base::Context::background(), get("/events"));
  ASSERT_TRUE(res) << res.error().text();
  std::vector<std::string> lines;
  while (true) {
    auto line = res->body->readLine(4096);
    ASSERT_TRUE(line) << line.error().text();
    // Two levels: a failed result is an error, an empty optional is the end of the stream. A blank
    // line is a present but empty string, so it does not stop the loop.
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"event: refresh", "data: 1", "", "data: partial", "last"}));
}

// Reads of any size, also far smaller and far larger than what one receive brings, give the body
// byte for byte, with the library's receive size and with a larger one.
TEST_F(HttpContract, ABodyReadInReadsOfAnySizeArrivesWhole) {
  // Printable ASCII from '!' to 'z', which JSON can carry. i * 7 alone repeats every 90 bytes; i /
  // 4093 shifts the pattern so that misplaced blocks show. Index 90 gives '!' like index 0, but
  // index 4093 gives 28652 % 90 = 32, an 'A', where the plain pattern would give '@'.
  std::string text(3 << 20, ' ');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 90);
  routes(nlohmann::json::array({{{"path", "/a"}, {"body", text}}}));
  // Used in rotation. The largest, 1 MiB, equals the size of chunk below; a larger entry would
  // need a larger buffer.
  const std::size_t sizes[] = {1, 5000, 7, 1 << 20, 65536, 3, 300000};
  for (std::size_t receiveBuffer : {std::size_t(0), std::size_t(256 * 1024)}) {
    SCOPED_TRACE(receiveBuffer);
    ClientOptions o = options();
    o.receiveBuffer = receiveBuffer;
    auto res = newClient(o)->send(base::Context::background(), get("/a"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(contentLength(res->headers), text.size());
    std::string got;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::size_t turn = 0;; ++turn) {
      auto n = res->body->read(chunk.data(), sizes[turn % std::size(sizes)]);
      ASSERT_TRUE(n) << n.error().text();
      // None of the requested sizes is 0, so a count of 0 can be taken as the end of the body.
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    ASSERT_EQ(got.size(), text.size());
    // A plain comparison, because EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(got == text) << "the bytes differ";
  }
}

TEST(Http, ContentLengthIsAPlainDecimalNumber) {
  // Signs are refused although the C number parsers accept them. Twenty nines exceed the 64-bit
  // maximum of 18446744073709551615 and must give no value instead of a wrapped or clamped one.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"3457227", 3457227},
      {"", std::nullopt},
      {"12x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [field, want] : cases) {
    Headers headers;
    headers.add("content-length", field);
    EXPECT_EQ(contentLength(headers), want) << field;
  }
  EXPECT_EQ(contentLength(Headers()), std::nullopt);
}

TEST_F(HttpContract, LineOverItsLimit) {
  routes(nlohmann::json::array({{{"path", "/a"}, {"body", std::string(100, 'x') + "\n"}}}));
  auto res = newClient(options())->send(base::Context::background(), get("/a"));
  ASSERT_TRUE(res) << res.error().text();
  // The line has 100 characters before its end, one more than allowed: it has to fail, not come
  // back cut to 99.
  auto line = res->body->readLine(99);
  ASSERT_FALSE(line);
  EXPECT_TRUE(is(line.error(), errors::bodyTooLarge));
}

// Cancels the context a short while after `ready` is set (at once when there is none) from
// another thread, and measures how long the blocked call takes to return after the cancel.
template <class Blocked>
void expectPromptCancel(Blocked blocked, const std::atomic<bool>* ready = nullptr) {
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  SteadyClock::time_point cancelledAt;
  // The thread holds its own copy of cancel; the context stays with the calling thread, which
  // blocks on it.
  std::thread canceller([&, cancel = cancel] {
    // On a loaded machine the exchange may take longer than the pause: wait for the call to
    // reach the point that is to be cancelled.
    const auto limit = SteadyClock::now() + 30s;
    // The wait is bounded so that the thread still ends, and join returns, when the blocked call
    // fails before it sets the flag.
    while (ready != nullptr && !ready->load() && SteadyClock::now() < limit)
      std::this_thread::sleep_for(5ms);
    // Gives the call time to block, so that the cancel meets a waiting call and not one that is
    // just starting.
    std::this_thread::sleep_for(150ms);
    cancelledAt = SteadyClock::now();
    cancel();
  });
  Error err = blocked(ctx);
  auto returnedAt = SteadyClock::now();
  // cancelledAt is written by the other thread without a lock; join has to come before it is read
  // below. The return time is taken first so that the join does not count.
  canceller.join();
  EXPECT_TRUE(is(err, base::errors::canceled)) << err.text();
  EXPECT_FALSE(is(err, errors::timeout));
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - cancelledAt);
  // The server would hold the exchange for a minute: returning at all shows the abort. The
  // latency is printed for the record, not judged here.
  EXPECT_LT(latency, 30s);
  std::printf("cancel returned after %lld ms\n", static_cast<long long>(latency.count()));
}

TEST_F(HttpContract, CancelDuringHeaderWait) {
  routes(nlohmann::json::array({{{"path", "/a"}, {"hold", true}}}));
  auto client = newClient(options());
  expectPromptCancel([&](const base::Context& ctx) {
    auto res = client->send(ctx, get("/a"));
    // A reply yields an empty error, which then fails the check for canceled.
    return res ? Error() : res.error();
  });
}

TEST_F(HttpContract, CancelDuringStreamedBody) {
  routes(nlohmann::json::array(
      {{{"path", "/a"}, {"pieces", {"first\n", "second\n"}}, {"pieceDelayMs", 60000}}}));
  auto client = newClient(options());
  // Set by the thread that reads and polled by the one that cancels, hence atomic.
  std::atomic<bool> firstRead = false;
  expectPromptCancel(
      [&](const base::Context& ctx) {
        auto res = client->send(ctx, get("/a"));
        if (!res) return res.error();
        auto first = res->body->readLine(100);
        // Set before the line is checked, so that a failed first read does not keep the canceller
        // waiting for its 30 s limit.
        firstRead = true;
        EXPECT_TRUE(first && *first && **first == "first");
        // The second piece is a minute away, so this read is the one that blocks and gets
        // cancelled.
        auto second = res->body->readLine(100);
        return second ? Error() : second.error();
      },
      &firstRead);
}

TEST_F(HttpContract, ContextDeadlineIsADeadline) {
  routes(nlohmann::json::array({{{"path", "/a"}, {"hold", true}}}));
  // No limit is set in the client's options here; the 200 ms come from the context alone.
  auto [ctx, cancel] =
      base::Context::withTimeout(base::Context::background(), base::realClock(), 200ms);
  auto res = newClient(options())->send(ctx, get("/a"));
  // Called before the checks, since a failing ASSERT returns from the test. The result is already
  // settled, so this cannot turn the deadline into a cancellation.
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), base::errors::deadlineExceeded)) << res.error().text();
  EXPECT_FALSE(is(res.error(), base::errors::canceled));
}

using testsupport::setEnv;
using testsupport::unsetEnv;

TEST_F(HttpContract, EnvironmentProxyHonouredOnlyWhereAsked) {
  routes(nlohmann::json::array({{{"path", "/a"}, {"body", "via"}}}));
  // The variable stays set for both rows: the second shows that ProxyMode::none ignores it.
  setEnv("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(server_.proxy));
  struct Row {
    ProxyMode mode;
    // The number of CONNECT requests the proxy should log; 0 also keeps the connection override in
    // place.
    std::size_t proxied;
  } rows[] = {{ProxyMode::environment, 1}, {ProxyMode::none, 0}};
  for (const Row& row : rows) {
    // SetUp clears the log once per test; without this the second row would count the first row's
    // CONNECT.
    ASSERT_EQ(controlCall("DELETE", "/proxy-targets", "").first, 204);
    ClientOptions o = options();
    o.proxy = row.mode;
    // A proxy reaches the host by its name (the test proxy knows where it is); a connection
    // override would rewrite the CONNECT target too.
    if (row.proxied) o.testConnectTo.clear();
    auto res = newClient(o)->send(base::Context::background(), get("/a"));
    ASSERT_TRUE(res) << res.error().text();
    auto body = res->body->readAll(100);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->view(), "via");
    auto targets = nlohmann::json::parse(controlCall("GET", "/proxy-targets", "").second);
    ASSERT_EQ(targets.size(), row.proxied);
    if (row.proxied) {
      EXPECT_EQ(targets[0]["method"], "CONNECT");
      EXPECT_EQ(targets[0]["target"], std::string(host) + ":" + std::to_string(server_.https));
    }
  }
  // The environment belongs to the whole process, and later tests in it would inherit the proxy.
  unsetEnv("HTTPS_PROXY");
}

TEST_F(HttpContract, ExplicitProxy) {
  routes(nlohmann::json::array({{{"path", "/a"}, {"body", "tunnelled"}}}));
  ClientOptions o = options();
  o.proxy = ProxyMode::fixed;
  // Without a mapping the proxy is asked for svc.test by name.
  o.testConnectTo.clear();
  o.proxyUrl = "http://127.0.0.1:" + std::to_string(server_.proxy);
  auto res = newClient(o)->send(base::Context::background(), get("/a"));
  ASSERT_TRUE(res) << res.error().text();
  auto body = res->body->readAll(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->view(), "tunnelled");
  auto targets = nlohmann::json::parse(controlCall("GET", "/proxy-targets", "").second);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0]["method"], "CONNECT");
}

TEST_F(HttpContract, CertificateFromAnotherCaRefused) {
  routes(nlohmann::json::array({{{"path", "/a"}, {"body", "x"}}}));
  // A CA file that cannot be read might fail the request as well, and the test would then pass for
  // the wrong reason.
  ASSERT_TRUE(std::ifstream(server_.untrustedCa).good()) << "the server writes a second CA";
  ClientOptions o = options();
  o.testCaFile = server_.untrustedCa;
  auto res = newClient(o)->send(base::Context::background(), get("/a"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errors::transport)) << res.error().text();
}

TEST_F(HttpContract, CertificateOutsideSystemRootsRefused) {
  if (underWine())
    GTEST_SKIP() << "Wine gap: libcurl with Schannel accepts an untrusted certificate when no "
                    "CA file is set";
  routes(nlohmann::json::array({{{"path", "/a"}, {"body", "x"}}}));
  ClientOptions o = options();
  // With no CA file the system's roots decide, and they are not expected to hold the test server's
  // CA.
  o.testCaFile.clear();
  auto res = newClient(o)->send(base::Context::background(), get("/a"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errors::transport)) << res.error().text();
}

// Runs against a second server with its own ready line, so it stands outside the fixture and
// repeats its skip, port check and mapping.
TEST(HttpTls13, ServerWithTls13Only) {
  if (underWine()) GTEST_SKIP() << "Wine gap: Schannel has no TLS 1.3";
  Server s = readServer("net_server13");
  if (testsupport::fixtureRoot().empty())
    GTEST_SKIP() << "FW_TEST_SERVERS is not set (run through ctest)";
  ASSERT_NE(s.https, 0) << "no fw-test-server runs in FW_TEST_SERVERS/net_server13";
  ClientOptions o;
  o.proxy = ProxyMode::none;
  o.testCaFile = s.ca;
  o.testConnectTo = {std::string(host) + ":" + std::to_string(s.https) +
                     ":127.0.0.1:" + std::to_string(s.https)};
  Request r;
  r.url = "https://" + std::string(host) + ":" + std::to_string(s.https) + "/unscripted";
  auto res = newClient(o)->send(base::Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  // Even a 404 shows that the TLS 1.3 handshake succeeded and an HTTP reply came back, so no route
  // has to be scripted.
  EXPECT_EQ(res->status, 404) << "no route scripted on that server";
}

TEST(Http, BothBuildsOfferHttp2) {
  // nghttp2 is linked into curl natively and cross-built for the Windows curl.
  EXPECT_TRUE(http2Available());
}

TEST(Http, InvalidRequestsRefusedWithoutSending) {
  auto client = newClient({});
  // In turn: empty, no scheme, a scheme other than HTTP, and no host. No server is involved.
  const char* urls[] = {"", "not a url", "ftp://a.example/x", "https://"};
  for (const char* u : urls) {
    Request r;
    r.url = u;
    auto res = client->send(base::Context::background(), std::move(r));
    ASSERT_FALSE(res) << u;
    EXPECT_TRUE(is(res.error(), errors::invalidRequest)) << u << ": " << res.error().text();
  }
  Request bad;
  // The URL is valid here, so the header has to be the cause of the refusal. Sent as it is, its CR
  // LF would end the field and start a second one named Injected.
  bad.url = "https://a.example/";
  bad.headers.add("X-Evil", "a\r\nInjected: yes");
  auto res = client->send(base::Context::background(), std::move(bad));
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errors::invalidRequest));
}

}  // namespace
}  // namespace net
