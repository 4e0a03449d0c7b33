/*
 * Checks the scripted test server from the client's side, over real connections. Most tests
 * install a list of routes, send requests with httplib's client and compare the answer, or the way
 * it fails, with the script; some look at the recorded requests instead. The parameter of the main
 * fixture chooses TLS or plain HTTP, so the same test bodies cover both forms, while a derived
 * fixture holds what makes sense for TLS alone. Certificates are made once per suite, whereas each
 * test starts a new server. Tests of holds, delays and stop rely on long time limits, so that just
 * the event under test can end the wait in time.
 */
#include "support/https_test_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_ca.h"
#include "support_tests/support_test_util.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Runs every test against the HTTPS and the plain HTTP form of the server.
class HttpsTestServerTest : public ::testing::TestWithParam<bool> {
 protected:
  // Certificates are shared by the whole suite, so keys are not generated again for each test. The
  // derived HttpsOnlyTest is a suite of its own and runs this again, after the other suite's
  // teardown or before its setup.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto made = makeTestCertificates(dir_->path(), {"svc.test"});
    ASSERT_TRUE(made) << made.error().text();
    files_ = *made;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  bool tls() const { return GetParam(); }

  // The starting point for tests that need other settings: they change a field and pass the result
  // to startServer. The certificate paths are filled in for plain HTTP as well, where tls is
  // false.
  ServerOptions options() const {
    ServerOptions out;
    out.tls = tls();
    out.certFile = files_.certFile;
    out.keyFile = files_.keyFile;
    return out;
  }

  // Called again within a test, this replaces the server from SetUp: the new one is started first,
  // then the assignment destroys the old one. A failed ASSERT here leaves only this function, not
  // the test that called it.
  void startServer(ServerOptions opts) {
    auto started = HttpsTestServer::start(opts);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }
  void SetUp() override { startServer(options()); }

  // The port is read now, so a client must be created after the last startServer of a test.
  std::unique_ptr<httplib::ClientImpl> client() const {
    std::unique_ptr<httplib::ClientImpl> out;
    if (tls()) {
      out = tlsClient("svc.test", server_->port(), files_.caFile);
    } else {
      out = plainClient(server_->port());
    }
    // Keeps httplib from encoding the path, so that "/a%20b/c" goes out exactly as written and the
    // server's record can be compared with it.
    out->set_url_encode(false);
    return out;
  }

  // Takes the method as text, so one table can mix GET, HEAD and DELETE, and hands back httplib's
  // result with its error for the caller to judge.
  static httplib::Result send(httplib::ClientImpl& cli, const std::string& method,
                              const std::string& path, const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    return cli.send(req);
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCertificateFiles files_;
  std::unique_ptr<HttpsTestServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Both, HttpsTestServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST_P(HttpsTestServerTest, AnswersAsScripted) {
  struct Case {
    const char* what;
    Route route;
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::vector<Header> headers;  // expected; an empty value means "absent"
  };
  // Fields a row leaves out keep the route's defaults, which the rows show to be GET and status
  // 200. An empty chunk would end a chunked body, so the row with pieces "ab", "" and "cd" checks
  // that the empty piece is not sent as one. A pieceSize of 3 cuts "abcdefg" into "abc", "def" and
  // "g", and the client must still get the whole text.
  const Case cases[] = {
      {"status, headers, type, body",
       {.path = "/hello",
        .status = 201,
        .headers = {{"X-One", "1"}},
        .contentType = "application/json",
        .body = "{}"},
       "GET",
       "/hello",
       201,
       "{}",
       {{"X-One", "1"}, {"Content-Type", "application/json"}, {"Content-Length", "2"}}},
      {"a Content-Type header wins over contentType",
       {.path = "/y", .headers = {{"content-type", "text/yaml"}}, .body = "a: 1"},
       "GET",
       "/y",
       200,
       "a: 1",
       {{"Content-Type", "text/yaml"}}},
      {"no route", {.path = "/other"}, "GET", "/missing", 404, "no route for GET /missing\n", {}},
      {"method must match",
       {.method = "POST", .path = "/p"},
       "GET",
       "/p",
       404,
       "no route for GET /p\n",
       {}},
      {"any method",
       {.method = "*", .path = "/any", .body = "ok"},
       "DELETE",
       "/any",
       200,
       "ok",
       {}},
      {"prefix", {.path = "/files/*", .body = "f"}, "GET", "/files/a/b", 200, "f", {}},
      {"prefix needs its stem",
       {.path = "/files/*"},
       "GET",
       "/file",
       404,
       "no route for GET /file\n",
       {}},
      {"query is not part of the path", {.path = "/q", .body = "q"}, "GET", "/q?a=1", 200, "q", {}},
      {"HEAD on a GET route", {.path = "/h", .body = "body"}, "HEAD", "/h", 200, "", {}},
      {"redirect",
       {.path = "/old", .redirect = "https://b.test:1/new"},
       "GET",
       "/old",
       302,
       "",
       {{"Location", "https://b.test:1/new"}}},
      {"redirect keeps a 3xx status",
       {.path = "/old", .status = 308, .redirect = "/new"},
       "GET",
       "/old",
       308,
       "",
       {{"Location", "/new"}}},
      {"pieces with a length",
       {.path = "/s", .pieces = {"ab", "cd"}},
       "GET",
       "/s",
       200,
       "abcd",
       {{"Content-Length", "4"}, {"Transfer-Encoding", ""}}},
      {"chunked pieces",
       {.path = "/c", .pieces = {"ab", "", "cd"}, .chunked = true},
       "GET",
       "/c",
       200,
       "abcd",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", ""}}},
      {"body split into pieces",
       {.path = "/b", .body = "abcdefg", .pieceSize = 3, .chunked = true},
       "GET",
       "/b",
       200,
       "abcdefg",
       {{"Transfer-Encoding", "chunked"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the previous row's script, so the route of one row cannot answer the request of
    // another.
    server_->setRoutes({c.route});
    auto cli = client();
    auto res = send(*cli, c.method, c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_FALSE(res->has_header(name)) << name;
      } else {
        // The count catches a header sent twice, for example a default Content-Type next to the
        // one the route sets.
        EXPECT_EQ(res->get_header_value_count(name), 1u) << name;
        EXPECT_EQ(res->get_header_value(name), value) << name;
      }
    }
  }
}

TEST_P(HttpsTestServerTest, LimitedRoutesLetARetrySeeTheNextOne) {
  // Routes are tried in order, and one with times set drops out once it is used up. The first
  // answers requests 1 and 2 with 503; requests 3 and 4 fall through to the second route and get
  // 200.
  server_->setRoutes({{.path = "/r", .status = 503, .times = 2}, {.path = "/r", .body = "ok"}});
  auto cli = client();
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto res = cli->Get("/r");
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));

  server_->setRoutes({{.path = "/r", .status = 503, .times = 1}});
  auto again = cli->Get("/r");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 503) << "a new script starts counting afresh";
}

TEST_P(HttpsTestServerTest, GeneratesLargeBodies) {
  // 9437191 bytes. The odd 7 keeps the size from being a multiple of a usual buffer size, so the
  // last block is a partial one.
  constexpr std::uint64_t size = 9 * 1024 * 1024 + 7;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    server_->setRoutes({{.path = "/big", .bodySize = size, .chunked = chunked}});
    auto res = client()->Get("/big");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->body.size(), size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 9 MiB.
    EXPECT_TRUE(res->body == generatedBody(0, size));
  }
}

TEST_P(HttpsTestServerTest, RecordsEveryRequest) {
  server_->setRoutes({{.method = "*", .path = "/*"}});
  auto cli = client();
  // The record must hold the path and the query as sent, split at the question mark and with the
  // percent escapes still in place.
  auto posted = send(*cli, "POST", "/a%20b/c?x=1&y=%2F", "payload");
  ASSERT_TRUE(posted);
  httplib::Headers headers = {{"X-Test", "v1"}, {"X-Test", "v2"}};
  ASSERT_TRUE(cli->Get("/second", headers));
  ASSERT_TRUE(server_->waitForRequests(2, 10s));

  std::vector<RecordedRequest> recs = server_->requests();
  ASSERT_EQ(recs.size(), 2u);
  const RecordedRequest& first = recs[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/a%20b/c");
  EXPECT_EQ(first.query, "x=1&y=%2F");
  EXPECT_EQ(first.body, "payload");
  EXPECT_EQ(first.tls, tls());
  EXPECT_EQ(first.header("CONTENT-LENGTH"), "7");
  EXPECT_FALSE(first.header("REMOTE_ADDR")) << "httplib's own fields are not request headers";
  EXPECT_FALSE(first.header("LOCAL_PORT"));

  const RecordedRequest& second = recs[1];
  // Sequence numbers rise with arrival; code that merges the records of several servers sorts by
  // them.
  EXPECT_GT(second.sequence, first.sequence);
  EXPECT_EQ(second.query, "");
  // Lookup ignores case and returns the first of several equal names; the loop below goes through
  // the raw list to find both.
  EXPECT_EQ(second.header("x-test"), "v1");
  int seen = 0;
  for (const auto& [name, value] : second.headers) seen += name == "X-Test";
  EXPECT_EQ(seen, 2) << "repeated headers are all kept";

  server_->clearRequests();
  EXPECT_TRUE(server_->requests().empty());
  // After clearing, the count starts from zero again, so waiting for one request runs into its 1
  // ms limit and reports false.
  EXPECT_FALSE(server_->waitForRequests(1, 1ms));
}

TEST_P(HttpsTestServerTest, DelaysTheHeaders) {
  server_->setRoutes({{.path = "/slow", .body = "late", .headerDelay = 1500ms}});
  auto impatient = client();
  // The arguments are seconds and microseconds: 0 s and 100000 µs make 100 ms, well below the 1.5
  // s delay, so the read must time out.
  impatient->set_read_timeout(0, 100 * 1000);
  auto res = impatient->Get("/slow");
  ASSERT_FALSE(res) << "answered within 100 ms despite a 1.5 s delay";
  EXPECT_EQ(res.error(), httplib::Error::Read);

  auto patient = client();
  auto late = patient->Get("/slow");
  ASSERT_TRUE(late) << httplib::to_string(late.error());
  EXPECT_EQ(late->body, "late");
}

// The first piece arrives while the next one is still a minute away: the server streams.
TEST_P(HttpsTestServerTest, StreamsPiecesAsTheyGo) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    server_->setRoutes({{.path = "/events",
                         .pieces = {"first", "second"},
                         .pieceDelay = 60s,
                         .chunked = chunked}});
    std::string got;
    // Returning false cancels the transfer as soon as the 5 bytes of "first" are in, which is why
    // Canceled is the expected error. A server that collected the body before sending would
    // deliver nothing at this point.
    auto res = client()->Get("/events", [&](const char* data, std::size_t size) {
      got.append(data, size);
      return got.size() < 5;
    });
    EXPECT_EQ(got, "first");
    EXPECT_EQ(res.error(), httplib::Error::Canceled);
  }
}

TEST_P(HttpsTestServerTest, AbortDropsTheConnectionMidBody) {
  struct Case {
    const char* what;
    Route route;
    std::string received;
    bool complete;
  };
  const std::string generated = generatedBody(0, 1000);
  // The abortAfter value counts body bytes across pieces: 4 gives "aaa" and one byte of "bbb".
  // With 6 all the data arrives, but the closing chunk is missing, so the client must report
  // failure. A body with a length is complete at its last byte, so 3 of 3 succeeds. Zero is a real
  // value that cuts before the first byte.
  const Case cases[] = {
      {"after 1000 of 100000 bytes",
       {.path = "/", .bodySize = 100000, .abortAfter = 1000},
       generated,
       false},
      {"mid-piece",
       {.path = "/", .pieces = {"aaa", "bbb"}, .chunked = true, .abortAfter = 4},
       "aaab",
       false},
      {"chunked without its last chunk",
       {.path = "/", .pieces = {"aaa", "bbb"}, .chunked = true, .abortAfter = 6},
       "aaabbb",
       false},
      {"before any body byte", {.path = "/", .body = "abc", .abortAfter = 0}, "", false},
      {"a complete length body is not cut",
       {.path = "/", .body = "abc", .abortAfter = 3},
       "abc",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->setRoutes({c.route});
    std::string got;
    auto res = client()->Get("/", [&](const char* data, std::size_t size) {
      got.append(data, size);
      return true;
    });
    EXPECT_EQ(got, c.received);
    // Received bytes and outcome are checked separately, since a cut transfer can deliver data and
    // still has to count as failed.
    EXPECT_EQ(static_cast<bool>(res), c.complete) << httplib::to_string(res.error());
  }
}

TEST_P(HttpsTestServerTest, HoldNeverAnswersAndStopEndsIt) {
  // Were the hold not woken by stop, this test would outlast ctest's timeout.
  ServerOptions opts = options();
  // The hold, the header delay and the clients' read timeouts of 600 seconds are all ten minutes
  // long, so an early end of the two requests can come only from stop.
  opts.maxHold = 10min;
  startServer(opts);
  server_->setRoutes(
      {{.path = "/hold", .hold = true}, {.path = "/late", .body = "x", .headerDelay = 10min}});
  auto holdClient = client();
  auto lateClient = client();
  holdClient->set_read_timeout(600);
  lateClient->set_read_timeout(600);
  // Each thread writes its own result, and both are read only after the joins, so no lock is
  // needed.
  httplib::Result held(nullptr, httplib::Error::Unknown), late(nullptr, httplib::Error::Unknown);
  std::thread a([&] { held = holdClient->Get("/hold"); });
  std::thread b([&] { late = lateClient->Get("/late"); });
  // Both requests must have reached the server before stop, or the test would not cover waking
  // them. This is an EXPECT because a fatal assertion would return with the threads unjoined, and
  // destroying a joinable std::thread terminates the program.
  EXPECT_TRUE(server_->waitForRequests(2, 20s));
  server_->stop();
  a.join();
  b.join();
  EXPECT_FALSE(held) << "a held request gets no answer";
  EXPECT_FALSE(late) << "a delayed answer is dropped at stop";
  server_->stop();  // again: nothing happens
}

TEST_P(HttpsTestServerTest, StopClosesIdleKeepAliveConnections) {
  // httplib alone would keep the idle connection for the whole keep-alive wait, and stop with it.
  ServerOptions opts = options();
  opts.keepAliveSeconds = 600;
  startServer(opts);
  server_->setRoutes({{.path = "/"}});
  auto cli = client();
  cli->set_keep_alive(true);
  ASSERT_TRUE(cli->Get("/"));
  // Shows that an idle connection really is open when stop is called; without one the test would
  // prove nothing.
  EXPECT_TRUE(cli->is_socket_open());
  server_->stop();
  EXPECT_FALSE(cli->Get("/")) << "the server is gone";
}

TEST_P(HttpsTestServerTest, HoldEndsAtMaxHoldWithoutAnAnswer) {
  ServerOptions opts = options();
  opts.maxHold = 200ms;
  startServer(opts);
  server_->setRoutes({{.path = "/hold", .hold = true}});
  auto res = client()->Get("/hold");
  EXPECT_FALSE(res);
  // A request is recorded even though it never gets an answer, which lets tests wait for held
  // requests.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Reuses the fixture but is instantiated with true alone, so tls() holds in its tests.
class HttpsOnlyTest : public HttpsTestServerTest {};
INSTANTIATE_TEST_SUITE_P(Https, HttpsOnlyTest, ::testing::Values(true));

TEST_P(HttpsOnlyTest, Tls12MaxRefusesTls13OnlyClients) {
  struct Case {
    bool tls12Max;
    int clientMin;
    int clientMax;
    bool accepted;
  };
  // For OpenSSL a bound of 0 means the lowest or highest version the library supports. In the
  // first row the server stops at TLS 1.2 and the client starts at 1.3, so they share no version
  // and the handshake fails. The last row shows that a server without the limit still accepts a
  // TLS 1.2 client.
  const Case cases[] = {
      {true, TLS1_3_VERSION, 0, false},
      {true, 0, 0, true},
      {false, TLS1_3_VERSION, 0, true},
      {false, 0, TLS1_2_VERSION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "tls12Max " << c.tls12Max << " client " << c.clientMin << "-" << c.clientMax);
    ServerOptions opts = options();
    opts.tls12Max = c.tls12Max;
    startServer(opts);
    server_->setRoutes({{.path = "/"}});
    auto cli = tlsClient("svc.test", server_->port(), files_.caFile);
    auto* ssl = static_cast<httplib::SSLClient*>(cli.get());
    // The bounds must be set before the first request, because that is when the client connects
    // and performs its handshake.
    SSL_CTX_set_min_proto_version(ssl->ssl_context(), c.clientMin);
    SSL_CTX_set_max_proto_version(ssl->ssl_context(), c.clientMax);
    auto res = cli->Get("/");
    EXPECT_EQ(static_cast<bool>(res), c.accepted) << httplib::to_string(res.error());
  }
}

// A plain TEST, since the fixture would start a working server first. The files named here do not
// exist in the new folder, and start must report that as an error value.
TEST(HttpsTestServer, StartFailsWithoutUsableCertificate) {
  TempDir dir;
  auto started =
      HttpsTestServer::start({.certFile = std::filesystem::path(dir.path()) / "missing.pem",
                              .keyFile = std::filesystem::path(dir.path()) / "missing.key"});
  ASSERT_FALSE(started);
  EXPECT_TRUE(is(started.error(), errors::serverStart)) << started.error().text();
}

TEST(HttpsTestServer, UrlNamesHostAndPort) {
  auto server = HttpsTestServer::start({.tls = false});
  ASSERT_TRUE(server);
  // The URL uses the host name passed in rather than the loopback address, and the scheme follows
  // the tls option, here http.
  EXPECT_EQ((*server)->url("a.test", "/x"),
            "http://a.test:" + std::to_string((*server)->port()) + "/x");
}

}  // namespace
}  // namespace testsupport
