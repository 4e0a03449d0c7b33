/*
 * Exercises the CONNECT proxy end to end, with real HTTPS and plain HTTP servers behind it on
 * loopback. The fixture starts both servers and points the proxy's remap table at their ports, so
 * requests for svc.test arrive there without any name lookup for that host. Tests compare two
 * records: what the proxy noted as its targets, and what the server behind it received. Some go
 * through httplib's client, others write raw bytes to a socket to send malformed requests or to
 * hold a tunnel open.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/https_test_server.h"
#include "support/test_ca.h"
#include "support_tests/support_test_util.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Each test gets fresh servers, a fresh proxy and its own certificates. Members are destroyed in
// reverse order, so the proxy goes before the servers it connects to, and the folder with the
// certificate files goes last.
class ConnectProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTestCertificates(dir_.path(), {"svc.test"});
    ASSERT_TRUE(made) << made.error().text();
    files_ = *made;
    auto https = HttpsTestServer::start({.certFile = files_.certFile, .keyFile = files_.keyFile});
    ASSERT_TRUE(https) << https.error().text();
    https_ = std::move(*https);
    auto http = HttpsTestServer::start({.tls = false});
    ASSERT_TRUE(http) << http.error().text();
    http_ = std::move(*http);
    // Both servers give the same answer to every path, so the body proves only that a request got
    // through; which server it reached shows in that server's recorded requests.
    for (HttpsTestServer* server : {https_.get(), http_.get()}) {
      server->setRoutes({{.method = "*", .path = "/*", .body = "through"}});
    }
    // The second key is in mixed case on purpose: the tests ask for svc.test in lower case, so
    // they pass only if the starting table is matched without regard to case.
    auto proxy = ConnectProxy::start(
        {.remap = {{"svc.test:443", https_->port()}, {"SVC.test:80", http_->port()}}});
    ASSERT_TRUE(proxy) << proxy.error().text();
    proxy_ = std::move(*proxy);
  }

  TempDir dir_;
  TestCertificateFiles files_;
  std::unique_ptr<HttpsTestServer> https_;
  std::unique_ptr<HttpsTestServer> http_;
  std::unique_ptr<ConnectProxy> proxy_;
};

TEST_F(ConnectProxyTest, TunnelsTlsToTheRemappedServer) {
  auto cli = tlsClient("svc.test", 443, files_.caFile);
  cli->set_proxy("127.0.0.1", proxy_->port());
  cli->set_proxy_basic_auth("user", "secret");
  // Two rounds are expected to give two CONNECT entries and two recorded requests, that is, a new
  // tunnel for each request.
  for (int i = 0; i < 2; ++i) {
    auto res = cli->Get("/tunnelled?n=1");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "through");
  }

  std::vector<ProxyTarget> targets = proxy_->targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].method, "CONNECT");
  EXPECT_EQ(targets[0].target, "svc.test:443");
  EXPECT_EQ(targets[0].authority, "svc.test:443");
  // The user name and password set on the client above, in the encoding of the Basic scheme.
  EXPECT_EQ(targets[0].proxyAuthorization, "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_TRUE(targets[0].reached);

  std::vector<RecordedRequest> recs = https_->requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].path, "/tunnelled");
  EXPECT_EQ(recs[0].query, "n=1");
  // The Host header names the origin, not the proxy, and has no port because 443 is the default
  // for HTTPS.
  EXPECT_EQ(recs[0].header("Host"), "svc.test");

  proxy_->clearTargets();
  EXPECT_TRUE(proxy_->targets().empty());
}

TEST_F(ConnectProxyTest, ForwardsAbsoluteUriRequests) {
  auto cli = std::make_unique<httplib::ClientImpl>("svc.test", 80);
  cli->set_proxy("127.0.0.1", proxy_->port());
  cli->set_proxy_basic_auth("user", "secret");
  // The client asks for a persistent connection, yet the server must see "Connection: close"
  // below, which shows that the proxy sets this header itself rather than passing on the client's.
  cli->set_keep_alive(true);
  auto res = cli->Post("/form?x=1", "a=b&c=d", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "through");

  std::vector<RecordedRequest> recs = http_->requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].path, "/form") << "sent on in origin form";
  EXPECT_EQ(recs[0].query, "x=1");
  EXPECT_EQ(recs[0].body, "a=b&c=d");
  EXPECT_EQ(recs[0].header("Connection"), "close");
  EXPECT_FALSE(recs[0].header("Proxy-Authorization")) << "proxy credentials stay at the proxy";

  std::vector<ProxyTarget> targets = proxy_->targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].method, "POST");
  EXPECT_EQ(targets[0].authority, "svc.test:80");
  // Only the start is compared, so the target passes with or without an explicit port.
  EXPECT_TRUE(targets[0].target.starts_with("http://svc.test")) << targets[0].target;
}

// Raw requests to the proxy, for what httplib's client would not send.
std::string exchange(int proxyPort, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The returned text matches no expected status line, so a failed connection shows up as a
  // readable test failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // Reads until the peer closes, an error occurs or 20 seconds pass in silence, then returns
  // whatever has arrived. An answer on a connection that stays open is returned too, but only
  // after that silence.
  for (int i = 0; i < 1000; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(ConnectProxyTest, ReachesOnlyRemappedOrLoopbackTargets) {
  const std::string httpPort = std::to_string(http_->port());
  struct Case {
    std::string request;
    std::string statusLine;
    bool reached;
  };
  // The first three rows reach a server, one through the table and two through a loopback host
  // with a port that is not in the table. Then come unmapped outside hosts, refused with 502, and
  // requests the proxy cannot use, refused with 400: CONNECT without a port, a path without a
  // host, an https URI outside a tunnel, and no request line at all.
  const Case cases[] = {
      {"GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n", "HTTP/1.1 200", true},
      {"GET http://127.0.0.1:" + httpPort + "/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", true},
      {"GET http://localhost:" + httpPort + "?q HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", true},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "HTTP/1.1 502", false},
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", "HTTP/1.1 502", false},
      {"CONNECT svc.test HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
      {"GET /not-absolute HTTP/1.1\r\nHost: svc.test\r\n\r\n", "HTTP/1.1 400", false},
      {"GET https://svc.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
      {"garbage\r\n\r\n", "HTTP/1.1 400", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Without this the entries of earlier rows would add up and the size check below would fail.
    proxy_->clearTargets();
    std::string answer = exchange(proxy_->port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << answer;
    std::vector<ProxyTarget> targets = proxy_->targets();
    // This row has no method or target to record. The other refused requests are still listed,
    // with reached set to false.
    if (c.request.starts_with("garbage")) {
      EXPECT_TRUE(targets.empty());
    } else {
      ASSERT_EQ(targets.size(), 1u);
      EXPECT_EQ(targets[0].reached, c.reached);
    }
  }
}

TEST_F(ConnectProxyTest, RemapChangesAndStopEndsOpenTunnels) {
  // setRemap replaces the whole table, so svc.test:443 from the fixture is now an unmapped outside
  // host and gets 502. addRemap further down adds to the table.
  proxy_->setRemap({{"other.test:8443", https_->port()}});
  EXPECT_EQ(proxy_->remap(), (std::map<std::string, int>{{"other.test:8443", https_->port()}}));
  EXPECT_TRUE(
      exchange(proxy_->port(), "CONNECT svc.test:443 HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 502"))
      << "the old table is gone";
  proxy_->addRemap("Other.Test:80", http_->port());
  EXPECT_EQ(proxy_->remap().count("other.test:80"), 1u) << "host names are kept in lower case";

  // An idle tunnel, open when the proxy stops: stop closes it rather than waiting for it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(proxy_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string connect = "CONNECT other.test:8443 HTTP/1.1\r\n\r\n";
  ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  // Waiting for the 200 answer makes sure the tunnel is established before stop is called;
  // otherwise the test might only see a connection that was never tunnelled.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200"));

  proxy_->stop();
  // End of stream also makes the socket readable, so poll returns 1. A recv of 0 is an orderly
  // close; a reset would give -1, and a tunnel left open would make poll time out with 0.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "the tunnel was closed";
  ::close(fd);
  // A second stop on a stopped proxy must return without harm.
  proxy_->stop();
}

}  // namespace
}  // namespace testsupport
