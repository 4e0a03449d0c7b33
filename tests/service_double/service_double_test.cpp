// fw-service-double as its users run it: a child process reached through the project's HTTP
// client, with the service hosts mapped onto its one HTTPS port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/yaml.h"
#include "net/http.h"
#include "protocol.h"
#include "support/daemon_process.h"
#include "support/ports/temp_dir.h"

extern char** environ;

namespace servicedouble {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The order counts: unless told otherwise, the double takes the first host as the unlock server.
// hostList below is the same list in command-line form and must be kept in step.
const std::vector<std::string> hosts = {"sub1.test", "sub2.test", "sub3.test"};
constexpr const char* hostList = "sub1.test,sub2.test,sub3.test";

// Binary, so that comparisons are exact to the byte. A file that cannot be opened reads as empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using testsupport::TempDir;

// The server as a child with stdin and stdout on pipes.
class Daemon : public testsupport::DaemonProcess {
 public:
  explicit Daemon(const std::vector<std::string>& args)
      : DaemonProcess(FW_SERVICE_DOUBLE_PATH, args) {}
};

struct Ready {
  int https = 0;
  int control = 0;
  std::string ca;
};

// "ready https=1 control=2 ca=/x" read back.
std::optional<Ready> parseReady(const std::string& line) {
  // Also the way out for a child that ended without a ready line, since an empty line lacks the
  // prefix.
  if (!line.starts_with(protocol::readyPrefix)) return std::nullopt;
  Ready r;
  std::istringstream words(line.substr(protocol::readyPrefix.size()));
  std::string word;
  while (words >> word) {
    auto [key, value, found] = base::cut(word, "=");
    if (!found) return std::nullopt;
    // std::stoi throws on a value that does not start with a number; keys other than these three
    // are ignored.
    if (key == "https") r.https = std::stoi(std::string(value));
    if (key == "control") r.control = std::stoi(std::string(value));
    if (key == "ca") r.ca = value;
  }
  // All three values must have been present: a missing one leaves its zero or empty default and
  // fails here.
  if (r.https <= 0 || r.control <= 0 || r.ca.empty()) return std::nullopt;
  return r;
}

// Status and err can both be set: the headers arrived, but reading the body then failed.
struct Reply {
  int status = 0;  // 0: the exchange failed
  std::string body;
  net::Headers headers;
  base::Error err;
};

// The double's revisions are the SHA-256 of the exact body it serves, in 64 lowercase hex digits,
// so tests compute the expected revision with this.
std::string sha(std::string_view text) {
  return base::sha256Hex(text);
}

// An open event stream with the context its body is read under.
struct Stream {
  // Kept for the life of the stream, because the body is read under it; its 60 s limit, set in
  // stream(), keeps a silent stream from hanging a test.
  base::CancelableContext ctx;
  int status = 0;
  net::Headers headers;
  std::unique_ptr<net::Body> body;
  base::Error err;

  // Destroying the object is how a test hangs up: waitOpen(token, 0) then sees the stream gone.
  // The body is closed before its context is cancelled.
  ~Stream() {
    if (body) body->close();
    ctx.cancel();
  }

  // The next line; nullopt at a clean end of the body; an error as the text "error: ...".
  std::optional<std::string> line() {
    // Needs a body, which stream() sets only when the request itself succeeded. Lines may be up to
    // 65,536 bytes, well above the 5,000-character line of StreamOpeningsAsScripted.
    auto got = body->readLine(1 << 16);
    if (!got) return "error: " + got.error().text();
    return *got;
  }
};

// One block of the stream up to its empty line. lines keeps the text as received, so that a test
// can check the exact form as well as the parsed fields.
struct Event {
  std::string kind, data, profile;
  std::vector<std::string> lines;
  bool ended = false;  // the body ended (cleanly or not) before an empty line
};

// Reads "event: refresh", "data: abc" and an empty line as kind "refresh" and data "abc". Blocks
// without an event field come back with an empty kind, and a repeated field keeps its last value.
// After 100 lines it gives up and returns what it has.
Event readEvent(Stream& stream) {
  Event e;
  for (int i = 0; i < 100; ++i) {
    std::optional<std::string> line = stream.line();
    // Both ways of ending count as ended; tests that must tell a clean end from a cut call line()
    // themselves.
    if (!line || line->starts_with("error: ")) {
      e.ended = true;
      return e;
    }
    if (line->empty()) return e;
    e.lines.push_back(*line);
    // A comment such as ": x" has an empty field name, so it lands in lines only.
    auto [field, value, found] = base::cut(*line, ":");
    if (!found) continue;
    std::string text(base::trimSpace(value));
    if (field == "event") e.kind = text;
    if (field == "data") e.data = text;
    if (field == "profile") e.profile = text;
  }
  return e;
}

// One running double for the tests of a suite, with the clients that reach it.
class Service {
 public:
  // Starts the child, waits for its ready line and builds the clients from the ports in it. A
  // failure is not reported here: ready_ keeps its zeros, so callers must check ok() before
  // anything else, as the clients may not exist.
  explicit Service(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--dir", dir_.path(), "--hosts", hostList};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<Daemon>(args);
    if (!daemon_->started()) return;
    line_ = daemon_->readLine();
    if (auto r = parseReady(line_)) ready_ = *r;
    control_ = net::newClient({.proxy = net::ProxyMode::none, .keepAlive = false});
    net::ClientOptions o;
    o.proxy = net::ProxyMode::none;
    // The CA named in the ready line is what lets certificate checks succeed for the made-up
    // hosts.
    o.testCaFile = ready_.ca;
    for (const std::string& host : hosts) {
      o.testConnectTo.push_back(host + ":31877:127.0.0.1:" + std::to_string(ready_.https));
    }
    // Kept so that a test can build a client of its own with one setting changed, such as a
    // shorter header limit or another port.
    options_ = o;
    client_ = net::newClient(o);
  }

  bool ok() const { return ready_.https > 0; }
  const Ready& ready() const { return ready_; }
  const std::string& readyLine() const { return line_; }
  fs::path dir() const { return dir_.path(); }
  Daemon& daemon() { return *daemon_; }
  const net::ClientOptions& options() const { return options_; }

  // Takes the client as a parameter, so tests can send through their own. Each exchange gets a
  // fresh 60 s limit, which covers reading the body as well.
  Reply send(net::Client& client, net::Request r) {
    auto ctx = base::Context::withTimeout({}, base::realClock(), 60s);
    auto res = client.send(ctx.ctx, std::move(r));
    Reply out;
    if (!res) {
      out.err = res.error();
      ctx.cancel();
      return out;
    }
    // The limit is 64 MiB, far above the largest scripted body of 8 MiB + 1, so it does not cut a
    // body under test.
    auto all = res->body->readAll(64 << 20);
    ctx.cancel();
    out.status = res->status;
    out.headers = res->headers;
    if (all) out.body = std::string(all->view());
    if (!all) out.err = all.error();
    return out;
  }

  // Control calls go over plain HTTP to the loopback address, apart from the HTTPS port that plays
  // the service.
  Reply control(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(ready_.control) + path;
    r.body = base::SecretBuffer::copyOf(body);
    return send(*control_, std::move(r));
  }

  Json controlJson(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    Reply r = control(method, path, body);
    // A non-fatal check, since a function that returns a value cannot use ASSERT. The parse below
    // does not throw on a bad reply either; it returns a discarded value.
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body << r.err.text();
    return Json::parse(r.body, nullptr, false);
  }

  // Replaces the whole script: a link missing from the new one is gone, and its open streams are
  // ended.
  void script(const Json& script) {
    Reply r = control("PUT", "/script", script.dump());
    ASSERT_EQ(r.status, 204) << r.body;
  }

  static std::string url(const std::string& host, const std::string& path) {
    return "https://" + host + ":31877" + path;
  }

  Reply get(const std::string& path, const std::string& host = "sub1.test",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request r;
    r.url = url(host, path);
    for (auto& [name, value] : headers) r.headers.add(name, value);
    return send(*client_, std::move(r));
  }

  Reply unlock(const std::string& body, const std::string& host = "sub1.test") {
    net::Request r;
    r.method = "POST";
    r.url = url(host, std::string(protocol::unlockPath));
    r.headers.add("Content-Type", "application/json");
    r.headers.add("Cache-Control", "no-store");
    r.body = base::SecretBuffer::copyOf(body);
    return send(*client_, std::move(r));
  }

  // Returns as soon as the headers are in, with no event read yet. If the request failed, err is
  // set, status stays 0 and body stays null; a refusal such as 403 still has its status.
  std::unique_ptr<Stream> stream(const std::string& token, const std::string& host = "sub1.test") {
    auto s = std::make_unique<Stream>();
    s->ctx = base::Context::withTimeout({}, base::realClock(), 60s);
    net::Request r;
    r.url = url(host, std::string(protocol::eventsPrefix) + token);
    r.headers.add("Accept", "text/event-stream");
    r.headers.add("Cache-Control", "no-cache");
    r.headers.add("User-Agent", "FerrowindVPN/1.0");
    auto res = client_->send(s->ctx.ctx, std::move(r));
    if (!res) {
      s->err = res.error();
      return s;
    }
    s->status = res->status;
    s->headers = res->headers;
    s->body = std::move(res->body);
    return s;
  }

  // Waits until the token has exactly `open` streams; the count seen.
  int waitOpen(const std::string& token, int open) {
    // The double holds the answer until the count fits or 20 s have passed, well inside the 60 s
    // of send(). On a timeout the count differs from the one asked for, so callers compare it; -1
    // means the token is not listed.
    Json j = controlJson(
        "GET", "/streams?token=" + token + "&open=" + std::to_string(open) + "&timeoutMs=20000");
    return j.contains(token) ? j[token]["open"].get<int>() : -1;
  }

  // An empty exchange asks for requests of every kind. The 20 s given to the double again stays
  // below the client's own limit.
  Json requests(const std::string& exchange, int atLeast) {
    return controlJson("GET", "/requests?exchange=" + exchange +
                                  "&atLeast=" + std::to_string(atLeast) + "&timeoutMs=20000");
  }

 private:
  // Declared first and so destroyed last: the daemon object is gone before the directory it was
  // given is removed.
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string line_;
  Ready ready_;
  std::shared_ptr<net::Client> control_;
  std::shared_ptr<net::Client> client_;
  net::ClientOptions options_;
};

// A complete configuration that ends in a newline. Tests append a key or a comment to it to get a
// new revision, and rely on that text starting a new line.
const std::string sampleBody =
    "proxies:\n  - {name: a, type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, "
    "password: x}\nproxy-groups:\n  - {name: g, type: select, proxies: [a]}\nrules:\n  - "
    "MATCH,g\n";

// A link of the script with the given body and settings.
Json linkJson(const std::string& body, Json events = nullptr, Json subscription = nullptr) {
  Json sub = {{"body", body}};
  // Merged over the body, so the extra settings win on equal names. A null or {} argument is not
  // an object and adds nothing.
  if (subscription.is_object()) sub.update(subscription);
  return {{"subscription", sub}, {"events", events.is_object() ? events : Json::object()}};
}

// All tests of the suite share one child, because starting it and making certificates for each
// would be slow work repeated. Its script and counters therefore carry over: each test sends its
// own script and reads counters as differences.
class ServiceDoubleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    // If the child did not start, every test of the suite fails here instead of running into
    // missing clients.
    ASSERT_TRUE(service_->ok()) << "no ready line: " << service_->readyLine();
    ASSERT_EQ(service_->control("DELETE", "/requests").status, 204);
  }

  Service& svc() { return *service_; }

  static Service* service_;
};

Service* ServiceDoubleTest::service_ = nullptr;

TEST_F(ServiceDoubleTest, ReadyLineNamesThePortsAndTheCa) {
  // The ready file is the printed line plus its newline, so either can be used to find the ports.
  EXPECT_EQ(readFile(svc().dir() / std::string(protocol::readyFile)), svc().readyLine() + "\n");
  EXPECT_EQ(fs::path(svc().ready().ca), svc().dir() / "ca.pem");
  EXPECT_TRUE(fs::path(svc().ready().ca).is_absolute());
  svc().script({{"links", {{"abc", linkJson(sampleBody)}}}});
  // One port and one certificate for every host, checked against the CA.
  for (const std::string& host : hosts) {
    Reply r = svc().get("/sub/abc", host);
    EXPECT_EQ(r.status, 200) << host << " " << r.err.text();
    EXPECT_EQ(r.body, sampleBody) << host;
  }
}

TEST_F(ServiceDoubleTest, SubscriptionAnswersAsScripted) {
  struct Case {
    const char* name;
    Json subscription;
    int status;
    std::string body;  // checked for 200
    std::string contentType;
    std::string location;
  };
  const Case cases[] = {
      {"ok", {{"body", sampleBody}}, 200, sampleBody, "text/yaml; charset=utf-8", ""},
      {"empty", {{"body", ""}}, 200, "", "text/yaml; charset=utf-8", ""},
      {"json type",
       {{"body", "{}"}, {"contentType", "application/json"}},
       200,
       "{}",
       "application/json",
       ""},
      {"401", {{"status", 401}}, 401, "", "", ""},
      {"403", {{"status", 403}}, 403, "", "", ""},
      {"404", {{"status", 404}}, 404, "", "", ""},
      {"410", {{"status", 410}}, 410, "", "", ""},
      {"500", {{"status", 500}, {"body", sampleBody}}, 500, "", "", ""},
      {"302",
       {{"status", 302}, {"location", "https://sub2.test:31877/sub/other"}},
       302,
       "",
       "",
       "https://sub2.test:31877/sub/other"},
  };
  // One script serves all nine cases, as links t0 to t8, so the order of the table decides which
  // token belongs to which case.
  Json links = Json::object();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    links["t" + std::to_string(i)] = {{"subscription", cases[i].subscription}};
  }
  svc().script({{"links", links}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Reply r = svc().get("/sub/t" + std::to_string(i) + "?format=clash");
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.err.text();
    // Bodies and types of other statuses are not checked, although the 500 case scripts a body.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.name << " " << r.err.text();
      EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.contentType) << c.name;
    }
    // Redirects are answered, never followed by the client.
    EXPECT_EQ(r.headers.get("Location").value_or(""), c.location) << c.name;
  }
  // Three kinds of unknown target share one answer: a token not in the script, its event stream,
  // and a path outside the service.
  EXPECT_EQ(svc().get("/sub/unknown").status, 404);
  EXPECT_EQ(svc().get("/sub-events/unknown").status, 404);
  EXPECT_EQ(svc().get("/elsewhere").status, 404);
}

TEST_F(ServiceDoubleTest, RecordsQueryAndHeaders) {
  svc().script({{"links", {{"abc", linkJson(sampleBody)}}}});
  Reply r = svc().get("/sub/abc?client=desktop&format=clash&refresh=0", "sub2.test",
                      {{"Accept", "application/yaml, text/yaml, application/json"},
                       {"User-Agent", "FerrowindVPN/1.0 Mihomo"}});
  ASSERT_EQ(r.status, 200) << r.err.text();
  Json list = svc().requests("subscription", 1);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const Json& rec = list[0];
  EXPECT_EQ(rec["method"], "GET");
  EXPECT_EQ(rec["path"], "/sub/abc");
  EXPECT_EQ(rec["query"], "client=desktop&format=clash&refresh=0");
  // The Host header carries the public port 31877, not the port the connection was led to.
  EXPECT_EQ(rec["host"], "sub2.test:31877");
  EXPECT_EQ(rec["headers"]["accept"], "application/yaml, text/yaml, application/json");
  EXPECT_EQ(rec["headers"]["user-agent"], "FerrowindVPN/1.0 Mihomo");

  auto stream = svc().stream("abc", "sub3.test");
  ASSERT_EQ(stream->status, 200) << stream->err.text();
  Json events = svc().requests("events", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["path"], "/sub-events/abc");
  EXPECT_EQ(events[0]["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(events[0]["headers"]["cache-control"], "no-cache");
  EXPECT_EQ(events[0]["headers"]["user-agent"], "FerrowindVPN/1.0");
  // Kinds are kept apart, oldest first.
  Json all = svc().requests("", 2);
  // SetUp emptied the log, so these are exactly the one fetch and the one stream opened above.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0]["sequence"].get<int>(), all[1]["sequence"].get<int>());
  ASSERT_EQ(svc().control("DELETE", "/requests").status, 204);
  EXPECT_EQ(svc().requests("", 0).size(), 0u);
}

TEST_F(ServiceDoubleTest, RefusesHostsItDoesNotServe) {
  svc().script({{"links", {{"abc", linkJson(sampleBody)}}}});
  // The certificate names sub1.test; the Host header names another host.
  httplib::SSLClient client("sub1.test", svc().ready().https);
  // cpp-httplib is used directly here because the TLS name and the Host header must differ; this
  // map leads the name to the loopback address.
  client.set_hostname_addr_map({{"sub1.test", "127.0.0.1"}});
  client.set_ca_cert_path(svc().ready().ca);
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(20);
  auto res = client.Get("/sub/abc", {{"Host", "other.test:31877"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // 421 is Misdirected Request: the connection is fine, but the host asked for is not served on
  // it.
  EXPECT_EQ(res->status, 421);
  // Host names are matched without regard to case.
  auto ok = client.Get("/sub/abc", {{"Host", "SUB1.test:31877"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServiceDoubleTest, BodySizePadsWithCommentsToExactlyThatSize) {
  auto tree = base::parseYamlMap(sampleBody);
  ASSERT_TRUE(tree) << tree.error().text();
  // Without a final newline, padding cannot simply start with "#", which would join the last
  // rule's line. With one extra byte there is room for a line break and nothing more.
  const std::string unterminated = "proxies: []\nrules: [MATCH]";
  struct Case {
    std::string body;
    std::uint64_t size;
  };
  // The small steps cover no padding at all, then one and two bytes, where a full comment line
  // hardly fits. The large ones are 8,388,608 bytes and one more.
  const Case cases[] = {
      {sampleBody, sampleBody.size()},
      {sampleBody, sampleBody.size() + 1},
      {sampleBody, sampleBody.size() + 2},
      {sampleBody, sampleBody.size() + 65},
      {sampleBody, 8u << 20},
      {sampleBody, (8u << 20) + 1},
      {unterminated, unterminated.size() + 1},
      {unterminated, unterminated.size() + 7},
  };
  for (const Case& c : cases) {
    svc().script({{"links", {{"big", linkJson(c.body, {}, {{"bodySize", c.size}})}}}});
    Reply r = svc().get("/sub/big");
    ASSERT_EQ(r.status, 200) << c.size << " " << r.err.text();
    EXPECT_EQ(r.body.size(), c.size);
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.size;
    // The revision covers the padded body, so it changes with bodySize even when the scripted body
    // does not.
    EXPECT_EQ(svc().controlJson("GET", "/links/big")["revision"], sha(r.body)) << c.size;
    // The padding changes the bytes, not the configuration.
    auto padded = base::parseYamlMap(r.body);
    auto plain = base::parseYamlMap(c.body);
    ASSERT_TRUE(padded && plain) << c.size;
    // Compared as parsed trees, since the padding may add only comments and line breaks.
    EXPECT_TRUE(*padded == *plain) << c.size;
  }
  Reply small = svc().control(
      "PUT", "/script",
      Json{{"links", {{"x", linkJson("proxies: []\n", {}, {{"bodySize", 3}})}}}}.dump());
  // The body alone is 12 bytes, so a size of 3 could be met only by cutting it; the script is
  // refused instead.
  EXPECT_EQ(small.status, 400) << small.body;
}

TEST_F(ServiceDoubleTest, HeaderDelaysHoldTheAnswer) {
  svc().script({{"links",
                 {{"slow", linkJson(sampleBody, {}, {{"headerDelayMs", 5000}})},
                  {"fast", linkJson(sampleBody)}}},
                {"unlock", {{"headerDelayMs", 5000}, {"passwords", {{"p", 204}}}}}});
  net::ClientOptions o = svc().options();
  // 200 ms against a delay of 5,000 ms: the held cases time out quickly, and "fast" still has
  // ample time to answer.
  o.responseHeaderLimit = 200ms;
  auto client = net::newClient(o);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    bool held;
  };
  const Case cases[] = {
      {"GET", "/sub/slow", "", true},
      {"GET", "/sub/fast", "", false},
      {"POST", "/vpn-unlock/v1", R"({"password":"p"})", true},
  };
  for (const Case& c : cases) {
    net::Request r;
    r.method = c.method;
    r.url = Service::url("sub1.test", c.path);
    r.body = base::SecretBuffer::copyOf(c.body);
    Reply reply = svc().send(*client, std::move(r));
    if (c.held) {
      // Only the kind of error is compared. A delay that was not applied would give an answer and
      // no error.
      EXPECT_TRUE(base::is(reply.err, net::errors::timeout)) << c.path << " " << reply.status;
    } else {
      EXPECT_EQ(reply.status, 200) << c.path << " " << reply.err.text();
    }
  }
}

// The disabled marker node of a configuration, if it has one.
const base::YamlNode* markerNode(const base::YamlNode& config) {
  const base::YamlNode* proxies = config.find("proxies");
  if (!proxies) return nullptr;
  for (const base::YamlNode& p : proxies->items()) {
    const base::YamlNode* name = p.find("name");
    const base::YamlNode* server = p.find("server");
    // Both must match, so an ordinary node that happens to use the loopback address is not taken
    // for the marker. The pointer returned leads into config, which must outlive it.
    if (name && server && name->isString(protocol::blockedNodeName) &&
        server->isString("127.0.0.1")) {
      return &p;
    }
  }
  return nullptr;
}

// Requires non-empty lists of groups and rules, and nodes from either source: a list under proxies
// or a map under proxy-providers. With "proxies: []" it is still complete if providers are given.
bool complete(const base::YamlNode& config) {
  auto nonEmpty = [&](const char* key, bool list) {
    const base::YamlNode* n = config.find(key);
    return n && (list ? n->isSequence() : n->isMap()) && !n->empty();
  };
  return nonEmpty("proxy-groups", true) && nonEmpty("rules", true) &&
         (nonEmpty("proxies", true) || nonEmpty("proxy-providers", false));
}

TEST_F(ServiceDoubleTest, DisabledLinkServesTheMarkerConfiguration) {
  // A disabled account answers 200 whatever the link's own status would be.
  svc().script({{"links",
                 {{"off", {{"disabled", true}, {"subscription", {{"status", 500}}}}},
                  {"on", linkJson(sampleBody)}}}});
  Reply r = svc().get("/sub/off");
  ASSERT_EQ(r.status, 200) << r.err.text();
  auto config = base::parseYamlMap(r.body);
  ASSERT_TRUE(config) << config.error().text() << "\n" << r.body;
  EXPECT_TRUE(complete(*config)) << r.body;
  const base::YamlNode* marker = markerNode(*config);
  ASSERT_NE(marker, nullptr) << r.body;
  EXPECT_TRUE(marker->find("password")->isString(protocol::defaultBlockedPassword));
  // The link's revision describes what is served now, that is the marker configuration and not the
  // link's own body.
  EXPECT_EQ(svc().controlJson("GET", "/links/off")["revision"], sha(r.body));

  // Disabling through the control endpoint, and enabling again.
  EXPECT_EQ(svc().controlJson("POST", "/links/on/disable")["revision"], sha(r.body));
  // "on" has a body of its own, yet serves the same bytes as "off": the marker configuration does
  // not depend on the link.
  EXPECT_EQ(svc().get("/sub/on").body, r.body);
  EXPECT_EQ(svc().controlJson("POST", "/links/on/enable")["revision"], sha(sampleBody));
  // Disabling did not lose the scripted body; enabling brings it back byte for byte.
  EXPECT_EQ(svc().get("/sub/on").body, sampleBody);
}

// The JSON object of a "profile:" value, or null when it does not decode.
Json blockedNode(const std::string& text) {
  auto bytes = base::base64UrlDecode(text);
  if (!bytes) return nullptr;
  // Decoded text that is not JSON gives a discarded value rather than an exception, and so fails
  // the comparison with expectedNode.
  return Json::parse(*bytes, nullptr, false);
}

// Compared as a whole object, so an extra or missing field fails the test, while the order of the
// fields does not matter.
Json expectedNode(std::string_view password) {
  return {{"name", protocol::blockedNodeName},
          {"type", "ss"},
          {"server", "127.0.0.1"},
          {"port", 9},
          {"cipher", "aes-128-gcm"},
          {"password", password},
          {"udp", false}};
}

TEST_F(ServiceDoubleTest, StreamStartsWithRefreshThenKeepsAlive) {
  svc().script({{"links", {{"abc", linkJson(sampleBody, {{"aliveMs", 20}})}}}});
  // Read before any stream is opened here, because the count is checked as a difference: two
  // streams later it must be two higher.
  int openedBefore = svc().controlJson("GET", "/links/abc")["opened"].get<int>();
  auto s = svc().stream("abc");
  ASSERT_EQ(s->status, 200) << s->err.text();
  EXPECT_EQ(s->headers.get("Content-Type").value_or(""), "text/event-stream");
  EXPECT_EQ(s->headers.get("Cache-Control").value_or(""), "no-cache");
  Event first = readEvent(*s);
  EXPECT_EQ(first.kind, "refresh");
  EXPECT_EQ(first.data, sha(sampleBody));
  EXPECT_TRUE(std::regex_match(first.data, std::regex("^[a-f0-9]{64}$"))) << first.data;
  // Checks the exact text: two lines, in this order, with nothing else in the block.
  EXPECT_EQ(first.lines, (std::vector<std::string>{"event: refresh", "data: " + first.data}));
  for (int i = 0; i < 3; ++i) {
    Event alive = readEvent(*s);
    EXPECT_EQ(alive.kind, "alive") << i;
    // An alive event repeats the current revision, so a client can notice a change it missed.
    EXPECT_EQ(alive.data, first.data) << i;
  }
  EXPECT_EQ(svc().waitOpen("abc", 1), 1);
  // Hanging up from the client's side. The double needs a moment to notice, hence the wait for
  // zero rather than a single look.
  s.reset();
  EXPECT_EQ(svc().waitOpen("abc", 0), 0);
  // Every stream counts once as opened, also after it is gone.
  auto again = svc().stream("abc");
  ASSERT_EQ(again->status, 200);
  Json streams = svc().controlJson(
      "GET",
      "/streams?token=abc&open=1&opened=" + std::to_string(openedBefore + 2) + "&timeoutMs=20000");
  // The whole object is compared: one stream open now, two opened in all, even though the first is
  // gone.
  EXPECT_EQ(streams["abc"], (Json{{"open", 1}, {"opened", openedBefore + 2}}));
  EXPECT_EQ(svc().controlJson("GET", "/links/abc")["open"], 1);
}

TEST_F(ServiceDoubleTest, NewSubscriptionPushesRefreshToTheStreamsOfItsLink) {
  svc().script({{"links",
                 {{"a", linkJson(sampleBody, {{"aliveMs", 0}})},
                  {"b", linkJson(sampleBody, {{"aliveMs", 0}})}}}});
  auto a1 = svc().stream("a");
  // Opened through another host: a push goes by link, not by the host a client used.
  auto a2 = svc().stream("a", "sub2.test");
  auto b = svc().stream("b");
  for (Stream* s : {a1.get(), a2.get(), b.get()}) {
    ASSERT_EQ(s->status, 200) << s->err.text();
    EXPECT_EQ(readEvent(*s).data, sha(sampleBody));
  }
  // Both streams must be counted as open before the change, or "streams" below could be short.
  ASSERT_EQ(svc().waitOpen("a", 2), 2);
  const std::string changed = sampleBody + "x-tidefold-stamp: 2\n";
  Json put = svc().controlJson("PUT", "/links/a/subscription", changed);
  EXPECT_EQ(put["revision"], sha(changed));
  for (Stream* s : {a1.get(), a2.get()}) {
    Event e = readEvent(*s);
    EXPECT_EQ(e.kind, "refresh");
    EXPECT_EQ(e.data, sha(changed));
  }
  EXPECT_EQ(svc().get("/sub/a").body, changed);
  // The other link's stream got nothing: the next thing on it is a raw line posted now.
  EXPECT_EQ(svc().controlJson("POST", "/links/b/events", ": marker\n\n")["streams"], 1);
  // Raw text is passed on as it is, so finding it first proves that no refresh was queued before
  // it.
  EXPECT_EQ(b->line(), ": marker");
  EXPECT_EQ(svc().controlJson("POST", "/links/a/events", ": two\n\n")["streams"], 2);
  EXPECT_EQ(a1->line(), ": two");
}

// Five links start alike and each but "same" is changed in one way, which shows that the double
// compares the old and new script link by link instead of pushing to all.
TEST_F(ServiceDoubleTest, ScriptReplacementPushesOnlyWhatChanged) {
  Json quiet = {{"aliveMs", 0}};
  Json links = {{"same", linkJson(sampleBody, quiet)},
                {"edited", linkJson(sampleBody, quiet)},
                {"turnedOff", linkJson(sampleBody, quiet)},
                {"refused", linkJson(sampleBody, quiet)},
                {"gone", linkJson(sampleBody, quiet)}};
  svc().script({{"links", links}});
  std::map<std::string, std::unique_ptr<Stream>> streams;
  for (const auto& [token, value] : links.items()) {
    streams[token] = svc().stream(token);
    ASSERT_EQ(streams[token]->status, 200) << token;
    EXPECT_EQ(readEvent(*streams[token]).kind, "refresh") << token;
    // Each stream is known to be open before the script is replaced, so the pushes below cannot
    // miss one.
    ASSERT_EQ(svc().waitOpen(token, 1), 1) << token;
  }
  const std::string edited = sampleBody + "# edited\n";
  links["edited"]["subscription"]["body"] = edited;
  links["turnedOff"]["disabled"] = true;
  links["refused"]["events"]["status"] = 403;
  links.erase("gone");
  // After this, "edited" gets a refresh, "turnedOff" a disabled event with the node, "refused" and
  // "gone" lose their streams, and "same" hears nothing.
  svc().script({{"links", links}});

  Event e = readEvent(*streams["edited"]);
  EXPECT_EQ(e.kind, "refresh");
  EXPECT_EQ(e.data, sha(edited));
  e = readEvent(*streams["turnedOff"]);
  EXPECT_EQ(e.kind, "disabled");
  EXPECT_FALSE(e.profile.empty());
  for (const char* token : {"refused", "gone"})
    EXPECT_TRUE(readEvent(*streams[token]).ended) << token;
  svc().controlJson("POST", "/links/same/events", ": nothing before me\n");
  // Read as a line rather than an event, because the posted text has no empty line to end a block.
  EXPECT_EQ(streams["same"]->line(), ": nothing before me");
}

TEST_F(ServiceDoubleTest, DisableAndEnablePushToOpenStreams) {
  // scriptNode is the link's own setting, disableBody what one disable call says in its place, and
  // node whether the pushed event then carries the node.
  struct Case {
    const char* name;
    bool scriptNode;
    std::string disableBody;
    bool node;
  };
  const Case cases[] = {
      {"scripted node", true, "", true},
      {"scripted without node", false, "", false},
      {"call drops the node", true, R"({"blockedNode": false})", false},
      {"call adds the node", false, R"({"blockedNode": true})", true},
  };
  for (const Case& c : cases) {
    svc().script(
        {{"links",
          {{"abc", linkJson(sampleBody, {{"aliveMs", 0}, {"blockedNode", c.scriptNode}})}}}});
    auto s = svc().stream("abc");
    ASSERT_EQ(s->status, 200) << c.name;
    EXPECT_EQ(readEvent(*s).kind, "refresh") << c.name;
    Json disabled = svc().controlJson("POST", "/links/abc/disable", c.disableBody);
    Event e = readEvent(*s);
    EXPECT_EQ(e.kind, "disabled") << c.name;
    // The event, the control answer and the body served must all name the same revision, here that
    // of the marker configuration.
    EXPECT_EQ(e.data, disabled["revision"]) << c.name;
    EXPECT_EQ(e.data, sha(svc().get("/sub/abc").body)) << c.name;
    if (c.node) {
      // The node travels as base64url without padding, which keeps "=" out of the line.
      EXPECT_EQ(blockedNode(e.profile), expectedNode(protocol::defaultBlockedPassword)) << c.name;
      EXPECT_LE(e.profile.size(), 1024u);
      EXPECT_EQ(e.profile.find('='), std::string::npos) << "no padding";
    } else {
      EXPECT_EQ(e.profile, "") << c.name;
    }
    // A stream opened while the link is disabled starts with "disabled".
    auto late = svc().stream("abc");
    Event first = readEvent(*late);
    EXPECT_EQ(first.kind, "disabled") << c.name;
    EXPECT_EQ(first.data, e.data) << c.name;
    // The call's choice holds for its own push only. In "call drops the node" the pushed event has
    // no profile, but a stream opened later follows the script and has one.
    EXPECT_EQ(first.profile.empty(), !c.scriptNode) << c.name;

    EXPECT_EQ(svc().controlJson("POST", "/links/abc/enable")["revision"], sha(sampleBody));
    // Both the stream opened before the link was disabled and the one opened while it was must
    // hear of the return.
    for (Stream* open : {s.get(), late.get()}) {
      Event back = readEvent(*open);
      EXPECT_EQ(back.kind, "refresh") << c.name;
      EXPECT_EQ(back.data, sha(sampleBody)) << c.name;
    }
  }
  // Only a JSON boolean will do; the number 1 is refused rather than read as true.
  EXPECT_EQ(svc().control("POST", "/links/abc/disable", R"({"blockedNode": 1})").status, 400);
}

TEST_F(ServiceDoubleTest, StreamOpeningsAsScripted) {
  const std::string rev = sha(sampleBody);
  const std::string longLine(5000, 'x');
  struct Case {
    const char* name;
    Json events;
    int status;
    std::string contentType;
    std::string post;                // raw text posted once the stream is open
    std::vector<std::string> lines;  // the first lines read
  };
  const Case cases[] = {
      {"refused 401", {{"status", 401}}, 401, "", "", {}},
      {"refused 403", {{"status", 403}}, 403, "", "", {}},
      {"refused 404", {{"status", 404}}, 404, "", "", {}},
      {"refused 410", {{"status", 410}}, 410, "", "", {}},
      {"refused 503", {{"status", 503}}, 503, "", "", {}},
      {"wrong media type",
       {{"contentType", "application/json"}},
       200,
       "application/json",
       "",
       {"event: refresh", "data: " + rev, ""}},
      {"media type with charset",
       {{"contentType", "text/event-stream; charset=utf-8"}},
       200,
       "text/event-stream; charset=utf-8",
       "",
       {"event: refresh", "data: " + rev, ""}},
      {"first event alive",
       {{"open", Json::array({"alive"})}},
       200,
       "text/event-stream",
       "",
       {"event: alive", "data: " + rev, ""}},
      {"silent",
       {{"open", Json::array()}, {"aliveMs", 0}},
       200,
       "text/event-stream",
       ": first\n",
       {": first"}},
      {"raw lines first",
       {{"open", Json::array({{{"raw", ": comment\nevent: refresh\ndata: ABC\n\n"}}, "current"})}},
       200,
       "text/event-stream",
       "",
       {": comment", "event: refresh", "data: ABC", "", "event: refresh", "data: " + rev, ""}},
      {"over-long line",
       {{"open", Json::array({"refresh", {{"raw", "profile: " + longLine + "\n"}}})}},
       200,
       "text/event-stream",
       "",
       {"event: refresh", "data: " + rev, "", "profile: " + longLine}},
  };
  for (const Case& c : cases) {
    svc().script({{"links", {{"abc", linkJson(sampleBody, c.events)}}}});
    auto s = svc().stream("abc");
    ASSERT_EQ(s->status, c.status) << c.name << " " << s->err.text();
    // A refused opening must not be counted as a stream, not even for a moment that lasts.
    if (c.status != 200) {
      EXPECT_EQ(svc().waitOpen("abc", 0), 0) << c.name;
      continue;
    }
    EXPECT_EQ(s->headers.get("Content-Type").value_or(""), c.contentType) << c.name;
    if (!c.post.empty()) {
      // Posted text reaches only streams that are already open, so the wait comes first.
      ASSERT_EQ(svc().waitOpen("abc", 1), 1) << c.name;
      svc().controlJson("POST", "/links/abc/events", c.post);
    }
    // Compared line by line, as some cases leave a block unfinished and readEvent would wait for
    // its empty line.
    for (const std::string& want : c.lines) EXPECT_EQ(s->line(), want) << c.name;
  }
}

TEST_F(ServiceDoubleTest, CrlfEndsEveryLineWithCarriageReturn) {
  svc().script({{"links", {{"abc", linkJson(sampleBody, {{"crlf", true}, {"aliveMs", 0}})}}}});
  auto s = svc().stream("abc");
  ASSERT_EQ(s->status, 200);
  // With a 64-digit revision this is 16 + 72 + 2 = 90 bytes.
  const std::string want = "event: refresh\r\ndata: " + sha(sampleBody) + "\r\n\r\n";
  std::string got;
  std::uint8_t buf[256];
  while (got.size() < want.size()) {
    // Raw reads, because a line reader could hide the carriage returns. Each asks for no more than
    // is still missing: with aliveMs 0 nothing follows, and a read beyond the end would wait.
    auto n = s->body->read(buf, std::min(sizeof buf, want.size() - got.size()));
    // Zero bytes means the body ended early; without this check the loop would not finish.
    ASSERT_TRUE(n && *n > 0);
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, want);
}

// Two ways to end a stream are covered, after a scripted number of events and by a control call,
// each as a clean end and as a cut connection.
TEST_F(ServiceDoubleTest, StreamsEndAsScriptedOrWhenClosed) {
  struct Case {
    const char* name;
    Json events;
    const char* closeCall;  // control call that ends the streams, or null
    int eventsBeforeEnd;
    bool clean;
  };
  const Case cases[] = {
      {"cut after two events", {{"aliveMs", 10}, {"closeAfterEvents", 2}}, nullptr, 2, false},
      {"clean end after two events",
       {{"aliveMs", 10}, {"closeAfterEvents", 2}, {"closeCleanly", true}},
       nullptr,
       2,
       true},
      {"raw text does not count",
       {{"aliveMs", 0},
        {"closeAfterEvents", 1},
        {"open", Json::array({{{"raw", ": x\n\n"}}, "current"})}},
       nullptr,
       1,
       false},
      {"close-streams cuts", {{"aliveMs", 0}}, "/links/abc/close-streams", 1, false},
      {"close-streams cleanly", {{"aliveMs", 0}}, "/links/abc/close-streams?clean=1", 1, true},
  };
  for (const Case& c : cases) {
    svc().script({{"links", {{"abc", linkJson(sampleBody, c.events)}}}});
    auto s = svc().stream("abc");
    // A second stream on another host, so that close-streams must find and report two.
    auto second = svc().stream("abc", "sub3.test");
    ASSERT_EQ(s->status, 200) << c.name;
    if (c.closeCall) {
      EXPECT_EQ(readEvent(*s).kind, "refresh") << c.name;
      EXPECT_EQ(readEvent(*second).kind, "refresh") << c.name;
      ASSERT_EQ(svc().waitOpen("abc", 2), 2) << c.name;
      EXPECT_EQ(svc().controlJson("POST", c.closeCall)["streams"], 2) << c.name;
    } else {
      // Raw blocks (no kind) come and go without counting.
      int events = 0;
      // Skips over raw blocks, which have no kind and do not count toward closeAfterEvents; ten
      // rounds are more than any case needs.
      for (int i = 0; i < 10 && events < c.eventsBeforeEnd; ++i) {
        Event e = readEvent(*s);
        ASSERT_FALSE(e.ended) << c.name;
        if (!e.kind.empty()) ++events;
      }
      EXPECT_EQ(events, c.eventsBeforeEnd) << c.name;
    }
    // A clean end is the end of the body; a cut is a read error.
    std::optional<std::string> last = s->line();
    if (c.clean) {
      EXPECT_FALSE(last.has_value()) << c.name << ": " << last.value_or("");
    } else {
      ASSERT_TRUE(last.has_value()) << c.name;
      EXPECT_TRUE(last->starts_with("error: ")) << c.name << ": " << *last;
    }
    second.reset();
    // The first stream is still held by the test, so a count of zero shows that the double let go
    // of it by its own act.
    EXPECT_EQ(svc().waitOpen("abc", 0), 0) << c.name;
  }
}

TEST_F(ServiceDoubleTest, UnlockAnswersByPassword) {
  svc().script({{"unlock",
                 {{"passwords",
                   {{"right", 204}, {"bad", 400}, {"many", 429}, {"odd", 200}, {"应用密码", 204}}},
                  {"defaultStatus", 401}}}});
  struct Case {
    std::string body;
    std::string host;
    int status;
  };
  // Passwords are compared exactly: "Right" and "right " are not "right" and get the default 401.
  // A body that is not an object with a string password gets 400 before any lookup.
  const Case cases[] = {
      {R"({"password":"right"})", "sub1.test", 204},
      {R"({"password":"bad"})", "sub1.test", 400},
      {R"({"password":"many"})", "sub1.test", 429},
      {R"({"password":"odd"})", "sub1.test", 200},
      {R"({"password":"应用密码"})", "sub1.test", 204},
      {R"({"password":"Right"})", "sub1.test", 401},
      {R"({"password":"right "})", "sub1.test", 401},
      {R"({"password":""})", "sub1.test", 401},
      {R"({"password":5})", "sub1.test", 400},
      {R"(["right"])", "sub1.test", 400},
      {"password=right", "sub1.test", 400},
      // Only the first host is the unlock server.
      {R"({"password":"right"})", "sub2.test", 404},
  };
  for (const Case& c : cases) {
    Reply r = svc().unlock(c.body, c.host);
    EXPECT_EQ(r.status, c.status) << c.body << " on " << c.host << " " << r.err.text();
  }
  // All twelve requests are recorded, including the malformed ones and the one sent to a host that
  // does not unlock.
  Json list = svc().requests("unlock", static_cast<int>(std::size(cases)));
  ASSERT_EQ(list.size(), std::size(cases));
  EXPECT_EQ(list[0]["body"], cases[0].body);
  EXPECT_EQ(list[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(list[0]["headers"]["cache-control"], "no-store");
  EXPECT_EQ(svc().get("/vpn-unlock/v1").status, 404) << "GET is not the unlock exchange";
}

TEST_F(ServiceDoubleTest, ControlRefusesBadScriptsAndUnknownLinks) {
  svc().script({{"links", {{"keep", linkJson(sampleBody)}}}});
  // Each entry breaks one rule: JSON syntax, an unknown key, the form of a token, a value out of
  // range, or a value of the wrong type. The token of 129 characters is one over the limit; 128 is
  // accepted further down.
  const std::string bad[] = {
      "not json",
      R"({"link": {}})",
      R"({"links": {"a/b": {}}})",
      R"({"links": {"..": {}}})",
      R"({"links": {")" + std::string(129, 'a') + R"(": {}}})",
      R"({"links": {"a": {"subscription": {"bogus": 1}}}})",
      R"({"links": {"a": {"subscription": {"status": 99}}}})",
      R"({"links": {"a": {"subscription": {"headerDelayMs": -1}}}})",
      R"({"links": {"a": {"events": {"open": ["later"]}}}})",
      R"({"links": {"a": {"events": {"open": [{"text": "x"}]}}}})",
      R"({"links": {"a": {"events": {"aliveMs": "30"}}}})",
      R"({"unlock": {"passwords": {"x": "204"}}})",
  };
  for (const std::string& script : bad) {
    Reply r = svc().control("PUT", "/script", script);
    EXPECT_EQ(r.status, 400) << script;
    // The refusal must say something, so that whoever wrote the script can find the mistake.
    EXPECT_FALSE(r.body.empty()) << script;
  }
  // A refused script leaves the last good one in place.
  EXPECT_EQ(svc().get("/sub/keep").status, 200);
  // 128 characters and three dots are tokens.
  std::string longest(128, 'a');
  svc().script({{"links", {{longest, linkJson(sampleBody)}, {"...", linkJson(sampleBody)}}}});
  // The upper bound on the token length, one below the refused case. "..." is a plain token too,
  // while ".." is refused.
  EXPECT_EQ(svc().get("/sub/" + longest).status, 200);
  EXPECT_EQ(svc().get("/sub/...").status, 200);

  for (const char* call : {"GET /links/nope", "POST /links/nope/disable", "POST /links/nope/enable",
                           "POST /links/nope/events", "POST /links/nope/close-streams"}) {
    // Splits "POST /links/nope/enable" at the first space into method and path.
    auto [method, path, found] = base::cut(call, " ");
    EXPECT_EQ(svc().control(std::string(method), std::string(path)).status, 404) << call;
  }
  // A new body creates its link.
  EXPECT_EQ(svc().controlJson("PUT", "/links/fresh/subscription", sampleBody)["revision"],
            sha(sampleBody));
  EXPECT_EQ(svc().get("/sub/fresh").body, sampleBody);
}

// Processes of their own: options, start and end.

TEST(ServiceDoubleProcess, OffersTls13UnlessLimitedToTls12) {
  for (bool tls12 : {false, true}) {
    Service svc(tls12 ? std::vector<std::string>{"--tls12"} : std::vector<std::string>{});
    ASSERT_TRUE(svc.ok()) << svc.readyLine();
    httplib::SSLClient client("sub1.test", svc.ready().https);
    client.set_hostname_addr_map({{"sub1.test", "127.0.0.1"}});
    client.set_ca_cert_path(svc.ready().ca);
    client.enable_server_certificate_verification(true);
    // Makes TLS 1.3 the least this client accepts, so its handshake fails against a server limited
    // to 1.2. Any HTTP answer, here a 404 as no script is loaded, proves that the handshake
    // worked.
    SSL_CTX_set_min_proto_version(client.ssl_context(), TLS1_3_VERSION);
    auto res = client.Get("/sub/none");
    EXPECT_EQ(static_cast<bool>(res), !tls12) << "tls12=" << tls12;
    // TLS 1.2 always works.
    EXPECT_EQ(svc.get("/sub/none").status, 404) << "tls12=" << tls12;
  }
}

TEST(ServiceDoubleProcess, BlockedPasswordAndUnlockHostOptions) {
  // The host is given in mixed case on purpose: it must still match sub3.test from the host list.
  // Naming it also takes the unlock role away from the first host, checked at the end.
  Service svc({"--blocked-password", "OTHER_PLACEHOLDER", "--unlock-host", "SUB3.test"});
  ASSERT_TRUE(svc.ok()) << svc.readyLine();
  svc.script(
      {{"links", {{"off", {{"disabled", true}}}}}, {"unlock", {{"passwords", {{"p", 204}}}}}});
  auto config = base::parseYamlMap(svc.get("/sub/off").body);
  ASSERT_TRUE(config);
  const base::YamlNode* marker = markerNode(*config);
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(marker->find("password")->isString("OTHER_PLACEHOLDER"));
  auto s = svc.stream("off");
  Event e = readEvent(*s);
  EXPECT_EQ(e.kind, "disabled");
  // The option must reach both places that carry the password: the marker configuration and the
  // node sent in the event.
  EXPECT_EQ(blockedNode(e.profile), expectedNode("OTHER_PLACEHOLDER"));
  EXPECT_EQ(svc.unlock(R"({"password":"p"})", "sub3.test").status, 204);
  EXPECT_EQ(svc.unlock(R"({"password":"p"})", "sub1.test").status, 404);
}

TEST(ServiceDoubleProcess, DemoScriptServesACompleteConfiguration) {
  Service svc({"--script", FW_SERVICE_DOUBLE_DEMO});
  ASSERT_TRUE(svc.ok()) << svc.readyLine();
  Reply r = svc.get("/sub/demo?client=desktop&format=clash&refresh=0");
  ASSERT_EQ(r.status, 200) << r.err.text();
  auto config = base::parseYamlMap(r.body);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_TRUE(complete(*config));
  // The demo link must be an enabled one; a disabled link would pass the completeness check as
  // well, since its marker configuration is complete.
  EXPECT_EQ(markerNode(*config), nullptr);
  auto s = svc.stream("demo");
  Event e = readEvent(*s);
  EXPECT_EQ(e.kind, "refresh");
  EXPECT_EQ(e.data, sha(r.body));
  EXPECT_EQ(svc.unlock(R"({"password":"demo"})").status, 204);
  EXPECT_EQ(svc.unlock(R"({"password":"other"})").status, 401);
}

TEST(ServiceDoubleProcess, EndsCleanlyWithOpenStreams) {
  enum class How { stdinEof, sigterm, sigint };
  for (How how : {How::stdinEof, How::sigterm, How::sigint}) {
    Service svc;
    ASSERT_TRUE(svc.ok()) << svc.readyLine();
    svc.script({{"links", {{"abc", linkJson(sampleBody, {{"aliveMs", 0}})}}}});
    auto s = svc.stream("abc");
    // Reading the first event makes sure that a stream is really open when the process is told to
    // end.
    ASSERT_EQ(readEvent(*s).kind, "refresh");
    fs::path ready = svc.dir() / std::string(protocol::readyFile);
    ASSERT_TRUE(fs::exists(ready));
    switch (how) {
      case How::stdinEof:
        svc.daemon().closeStdin();
        break;
      case How::sigterm:
        svc.daemon().signal(SIGTERM);
        break;
      case How::sigint:
        svc.daemon().signal(SIGINT);
        break;
    }
    // Exit status 0 is required for the two signals too, so they must be handled rather than kill
    // the process, and the open stream must not hold the exit up.
    EXPECT_EQ(svc.daemon().wait(), 0) << static_cast<int>(how);
    // The ready file goes with the process, so a leftover one cannot lead a later reader to dead
    // ports.
    EXPECT_FALSE(fs::exists(ready)) << static_cast<int>(how);
    EXPECT_TRUE(readEvent(*s).ended) << static_cast<int>(how);
  }
}

TEST(ServiceDoubleProcess, NoStdinKeepsServingAfterEof) {
  Service svc({"--no-stdin"});
  ASSERT_TRUE(svc.ok()) << svc.readyLine();
  // By default the end of stdin stops the process, as the stdinEof case shows. The script and the
  // fetch below succeed only if this one is still running.
  svc.daemon().closeStdin();
  svc.script({{"links", {{"abc", linkJson(sampleBody)}}}});
  EXPECT_EQ(svc.get("/sub/abc").status, 200);
  svc.daemon().signal(SIGTERM);
  EXPECT_EQ(svc.daemon().wait(), 0);
}

TEST(ServiceDoubleProcess, RefusesBadCommandLinesAndScripts) {
  TempDir dir;
  std::string d = dir.path();
  fs::path badScript = std::filesystem::path(dir.path()) / "bad.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a child reads it.
  std::ofstream(badScript) << R"({"links": {"a": {"bogus": true}}})";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 stands for a command line that cannot be accepted, status 1 for a proper one whose
  // script is missing or refused. A certificate given without its key is a command-line mistake.
  const Case cases[] = {
      {{"--hosts", hostList}, 2},
      {{"--dir", d}, 2},
      {{"--dir", d, "--hosts", hostList, "--unlock-host", "elsewhere.test"}, 2},
      {{"--dir", d, "--hosts", hostList, "--cert", d + "/x.pem"}, 2},
      {{"--dir", d, "--hosts", hostList, "--lifetime", "soon"}, 2},
      {{"--dir", d, "--hosts", hostList, "--bogus"}, 2},
      {{"--dir", d, "--hosts", hostList, "--script"}, 2},
      {{"--dir", d, "--hosts", hostList, "--script", badScript.string()}, 1},
      {{"--dir", d, "--hosts", hostList, "--script", d + "/missing.json"}, 1},
  };
  for (const Case& c : cases) {
    Daemon daemon(c.args);
    ASSERT_TRUE(daemon.started());
    // An empty line means that stdout ended with no ready line, so nobody waiting for one is
    // misled.
    EXPECT_EQ(daemon.readLine(), "") << c.args.back();
    EXPECT_EQ(daemon.wait(), c.status) << c.args.back();
    EXPECT_FALSE(fs::exists(std::filesystem::path(dir.path()) / std::string(protocol::readyFile)))
        << c.args.back();
  }
}

TEST(ServiceDoubleProcess, UsesAGivenCertificate) {
  // A second double's generated files stand in for certificates made elsewhere.
  Service first;
  ASSERT_TRUE(first.ok());
  TempDir dir;
  // The files belong to the first double's directory, so that one has to stay alive for the whole
  // test.
  Daemon daemon({"--dir", dir.path(), "--hosts", hostList, "--cert",
                 (first.dir() / "server.pem").string(), "--key",
                 (first.dir() / "server.key").string(), "--ca", first.ready().ca});
  auto ready = parseReady(daemon.readLine());
  ASSERT_TRUE(ready);
  // The ready line names the CA that was passed in, and the next check shows that none was
  // generated beside it.
  EXPECT_EQ(ready->ca, first.ready().ca);
  EXPECT_FALSE(fs::exists(std::filesystem::path(dir.path()) / "ca.pem"));
  net::ClientOptions o = first.options();
  // Replaces the whole map, keeping the trust in the first double's CA: sub2.test now leads to the
  // second process.
  o.testConnectTo = {"sub2.test:31877:127.0.0.1:" + std::to_string(ready->https)};
  auto client = net::newClient(o);
  net::Request r;
  r.url = Service::url("sub2.test", "/sub/x");
  // send() works on the client it is handed, so the 404 comes from the second double, over a
  // connection whose certificate was checked.
  EXPECT_EQ(first.send(*client, std::move(r)).status, 404);
}

}  // namespace
}  // namespace servicedouble
