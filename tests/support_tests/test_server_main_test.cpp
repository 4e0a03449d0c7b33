// fw-test-server as the Windows tests use it: a child process driven through its control
// endpoint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/daemon_process.h"
#include "support/test_server_protocol.h"
#include "support_tests/support_test_util.h"

extern char** environ;

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The server as a child with stdin and stdout on pipes.
class Daemon : public testsupport::DaemonProcess {
 public:
  explicit Daemon(const std::vector<std::string>& args)
      : DaemonProcess(FW_TEST_SERVER_PATH, args) {}
};

std::map<std::string, std::string> readyFields(const std::string& line) {
  return readyWords(line);
}

// A missing file reads as an empty string, which the comparison with the ready line then reports.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Follows one server from start to exit. The order of the requests matters, because the log is
// later checked by position and exact count: an extra request to the HTTPS or HTTP server before
// that point would break those checks.
TEST(TestServerMain, ServesScriptedRoutesAndEndsWithStdin) {
  TempDir dir;
  Daemon daemon({"--dir", dir.path(), "--hosts", "a.test,b.test", "--tls12"});
  ASSERT_TRUE(daemon.started());
  std::string line = daemon.readLine();
  ASSERT_TRUE(line.starts_with(protocol::readyPrefix)) << line;
  // By the time the line can be read from stdout, the file must already hold the same text.
  // readLine strips the newline, so it is added back.
  EXPECT_EQ(readFile(std::filesystem::path(dir.path()) / std::string(protocol::readyFile)),
            line + "\n");
  auto fields = readyFields(line);
  // A missing key reads as an empty string, which atoi turns into 0. The test then stops here
  // instead of throwing in std::stoi below.
  for (const char* key : {"https", "http", "proxy", "control"}) {
    ASSERT_GT(std::atoi(fields[key].c_str()), 0) << key;
  }
  EXPECT_EQ(fields["ca"], (std::filesystem::path(dir.path()) / "ca.pem").string());
  int httpsPort = std::stoi(fields["https"]);
  int httpPort = std::stoi(fields["http"]);
  int proxyPort = std::stoi(fields["proxy"]);

  auto control = plainClient(std::stoi(fields["control"]));
  auto bad = control->Put(std::string(protocol::routesPath), R"([{"path": "/x", "bogus": 1}])",
                          "application/json");
  // This only says that an answer arrived; the status is a separate question.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto put = control->Put(std::string(protocol::routesPath),
                          R"([{"path": "/profile", "status": 201, "body": "scripted",
                               "headers": {"X-From": "daemon"}}])",
                          "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);

  // Both servers run the script; the HTTPS one offers TLS 1.2 at most.
  auto tls = tlsClient("b.test", httpsPort, fields["ca"]);
  // The client now insists on at least 1.3 while the server stops at 1.2, so they share no version
  // and the handshake fails.
  SSL_CTX_set_min_proto_version(tls->ssl_context(), TLS1_3_VERSION);
  EXPECT_FALSE(tls->Get("/profile")) << "--tls12 refuses a TLS 1.3 handshake";
  // The raised minimum stays in the old client's SSL context, so a new client is needed.
  tls = tlsClient("b.test", httpsPort, fields["ca"]);
  auto res = tls->Get("/profile?v=2");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "scripted");
  EXPECT_EQ(res->get_header_value("X-From"), "daemon");
  auto plain = plainClient(httpPort)->Get("/profile");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "scripted");

  // Through the proxy by name: the default table maps every host's 443 to the HTTPS server.
  auto proxied = tlsClient("a.test", 443, fields["ca"]);
  // Nothing has to listen on port 443 itself: the client asks the proxy for a tunnel to a.test:443
  // and then does its TLS handshake through it, still checking the certificate against a.test.
  proxied->set_proxy("127.0.0.1", proxyPort);
  auto viaProxy = proxied->Get("/profile");
  ASSERT_TRUE(viaProxy) << httplib::to_string(viaProxy.error());
  EXPECT_EQ(viaProxy->body, "scripted");

  // The 10 s in the query stay below the 20 s read timeout of plainClient.
  auto requests = control->Get(std::string(protocol::requestsPath) + "?atLeast=3&timeoutMs=10000");
  ASSERT_TRUE(requests);
  Json list = Json::parse(requests->body);
  // The three are the direct HTTPS, the plain HTTP and the proxied request. The refused handshake
  // carried no request, and calls to the control port are not listed.
  ASSERT_EQ(list.size(), 3u) << requests->body;
  EXPECT_EQ(list[0]["scheme"], "https");
  EXPECT_EQ(list[0]["path"], "/profile");
  EXPECT_EQ(list[0]["query"], "v=2");
  EXPECT_EQ(list[1]["scheme"], "http");
  // The port is left out of the header because 443 is the default for HTTPS.
  EXPECT_EQ(list[2]["headers"]["host"], "a.test");
  // Both servers number their requests from one sequence, so the order holds across them.
  EXPECT_LT(list[0]["sequence"].get<int>(), list[1]["sequence"].get<int>());

  auto targets = control->Get(std::string(protocol::proxyTargetsPath));
  ASSERT_TRUE(targets);
  Json targetList = Json::parse(targets->body);
  ASSERT_EQ(targetList.size(), 1u);
  // The proxy records the name it was asked for, not the address behind it.
  EXPECT_EQ(targetList[0]["target"], "a.test:443");
  EXPECT_EQ(targetList[0]["reached"], true);

  auto remap = control->Put(std::string(protocol::proxyRemapPath),
                            Json{{"svc.test:443", httpsPort}}.dump(), "application/json");
  ASSERT_TRUE(remap);
  EXPECT_EQ(remap->status, 204);
  auto table = control->Get(std::string(protocol::proxyRemapPath));
  ASSERT_TRUE(table);
  // The PUT replaces the table as a whole: just the new entry comes back, without the default one.
  EXPECT_EQ(Json::parse(table->body), (Json{{"svc.test:443", httpsPort}}));

  for (std::string path :
       {std::string(protocol::requestsPath), std::string(protocol::proxyTargetsPath)}) {
    auto cleared = control->Delete(path);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 204);
    auto after = control->Get(path);
    ASSERT_TRUE(after);
    // A cleared list is reported as an empty array, not as null.
    EXPECT_EQ(Json::parse(after->body), Json::array()) << path;
  }

  daemon.closeStdin();
  // The exit must be awaited before looking for the ready file, which may still exist while the
  // server shuts down.
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) /
                                       std::string(protocol::readyFile)));
}

TEST(TestServerMain, StopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    Daemon daemon({"--dir", dir.path(), "--hosts", "a.test", "--rsa", "--no-stdin"});
    ASSERT_TRUE(daemon.started());
    std::string line = daemon.readLine();
    ASSERT_TRUE(line.starts_with(protocol::readyPrefix)) << line;
    daemon.closeStdin();  // ignored with --no-stdin
    auto fields = readyFields(line);
    auto res = tlsClient("a.test", std::stoi(fields["https"]), fields["ca"])->Get("/");
    ASSERT_TRUE(res) << "still serving after stdin closed: " << httplib::to_string(res.error());
    // No routes were set, so a 404 is the normal answer and shows that the server still handles
    // requests.
    EXPECT_EQ(res->status, 404);
    daemon.signal(sig);
    // A signal ends the server with the same code as a closed stdin.
    EXPECT_EQ(daemon.wait(), 0);
  }
}

TEST(TestServerMain, RefusesBadCommandLines) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--dir", dir.path()},
      {"--hosts", "a.test"},
      {"--dir", dir.path(), "--hosts", ""},
      {"--dir", dir.path(), "--hosts", "a.test", "--lifetime", "soon"},
      {"--dir", dir.path(), "--hosts", "a.test", "--unknown"},
  };
  for (const auto& args : cases) {
    Daemon daemon(args);
    ASSERT_TRUE(daemon.started());
    // Code 2 marks a command line that cannot be used; code 1 below marks a usable one whose start
    // then fails.
    EXPECT_EQ(daemon.wait(), 2) << ::testing::PrintToString(args);
  }
  Daemon ipHost({"--dir", dir.path(), "--hosts", "127.0.0.1"});
  EXPECT_EQ(ipHost.wait(), 1) << "an IP address is no certificate name";
  // A pipe keeps what was written after the child has exited, so an empty result means that no
  // ready line was printed.
  EXPECT_EQ(ipHost.readLine(), "");
}

}  // namespace
}  // namespace testsupport
