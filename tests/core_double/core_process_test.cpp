// The stand-in core run for real, as the client runs the core: mihomo(.exe) beside the test
// executable, a runtime directory with the geodata, the configuration on standard input, the
// controller driven over HTTP with the project's client and the mixed port with real
// connections to a local origin server. The same executable runs natively and under Wine.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "core-double/socket.h"
#include "net/http.h"
#include "spawn.h"
#include "support/ports/reserved_ports.h"
#include "support/wait.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

#ifdef _WIN32
constexpr const char* coreName = "mihomo.exe";
#else
constexpr const char* coreName = "mihomo";
#endif
// start() copies all four into the runtime directory unless told otherwise, and
// RefusesToStartAsTheCoreDoes leaves out one at a time to show that each is needed.
constexpr const char* geodataFiles[] = {"GeoSite.dat", "GeoIP.dat", "geoip.metadb", "ASN.mmdb"};
// Every wait in these tests ends by this bound, so a broken core fails a test instead of
// hanging it.
constexpr auto bound = 20s;

// A port of `ports` (reserved_ports.h): no test beside this one takes it meanwhile.
std::uint16_t freePort(testsupport::ReservedPorts& ports) {
  // A failed take is recorded as a test failure and gives 0, so the caller goes on; a test that
  // needs a real port must check for 0 itself.
  auto port = ports.take();
  EXPECT_TRUE(port) << port.error().text();
  return port ? static_cast<std::uint16_t>(*port) : 0;
}

// Eight random bytes become sixteen hex digits, which keeps the directories of runs apart,
// including those of test processes running side by side.
std::string randomHex() {
  std::uint8_t bytes[8];
  EXPECT_FALSE(base::randomBytes(bytes));
  return base::hexEncode(std::span<const std::uint8_t>(bytes));
}

// Text that does not parse fails the test without ending it, and the caller goes on with a null
// value.
Json mustJson(const std::string& text) {
  auto json = base::parseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// A file that cannot be opened reads as an empty string, so a check that the error output is not
// empty also fails when no log was written.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A status of 0 means that no HTTP response came at all, and the body then holds the error text.
struct HttpReply {
  int status = 0;
  std::string body;
};

// The two failures look different to the caller: a request that fails gives status 0, while a body
// that cannot be read keeps the real status and has the error text in place of the content.
HttpReply send(net::Client& client, net::Request request) {
  auto ctx = base::Context::withTimeout(base::Context::background(), base::realClock(), bound);
  auto response = client.send(ctx.ctx, std::move(request));
  if (!response) return {0, response.error().text()};
  auto body = response->body->readAll(8 << 20);
  return {response->status, body ? std::string(body->view()) : body.error().text()};
}

// A local origin server behind the mixed port.
class Origin {
 public:
  Origin() {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello from origin", "text/plain");
    });
    server_.Get("/generate_204",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // Binding happens here and not on the thread, so port() is known as soon as the constructor
    // returns and can be written into a core's configuration.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Origin() {
    // stop() makes listen_after_bind() return. The join must follow before the members go, since
    // the thread uses server_ and destroying a joinable thread terminates the program.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Kept apart from the nodes so that a test can supply its own tun section; joining both would give
// the YAML map the same key twice.
constexpr const char* tunOff = "tun: {enable: false, stack: mixed, device: Ferrowind}\n";
// The rules are tried in order. origin.test:80 does not meet the first, which wants svc.test and
// port 31877 together, so it falls to the suffix rule and goes to Proxy, which starts on its first
// member, node-a. Several tests below expect exactly this path.
constexpr const char* nodes = R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: p}
  - {name: node-b, type: trojan, server: b.invalid, port: 443, password: p}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b, DIRECT]}
  - {name: Auto, type: url-test, proxies: [node-b, node-a]}
  - {name: Hidden, type: select, hidden: true, proxies: [node-b]}
rules:
  - AND,((DOMAIN,svc.test),(DST-PORT,31877)),DIRECT
  - DOMAIN-SUFFIX,test,Proxy
  - MATCH,DIRECT
)";
const std::string topology = std::string(tunOff) + nodes;

// One run of the stand-in in its own runtime directory.
class CoreRun {
 public:
  // The ports are taken here, before anything is started, because config() has to write their
  // numbers into the YAML that start() is given.
  CoreRun() : dir_(fs::temp_directory_path() / ("core-double-" + randomHex())) {
    controller = freePort(ports_);
    mixed = freePort(ports_);
  }
  ~CoreRun() {
    // The process goes before its directory, since Windows does not normally delete a file that a
    // process still has open. The error_code form of remove_all keeps a failed clean-up from
    // throwing out of the destructor.
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The client's own keys, then `rest`.
  std::string config(const std::string& rest = topology) const {
    // `rest` is appended as further top-level YAML, so it must not repeat one of the keys written
    // here. The last of them ends with a newline, so `rest` begins on a line of its own.
    return "mode: rule\nlog-level: info\nallow-lan: false\nbind-address: 127.0.0.1\n"
           "external-controller: 127.0.0.1:" +
           std::to_string(controller) + "\nsecret: " + secret +
           "\nmixed-port: " + std::to_string(mixed) + "\n" + rest;
  }

  // The geodata is in place before the launch, and the YAML goes to the child's standard input,
  // which "-f -" tells it to read. Both output streams go to files in the runtime directory, from
  // which stderrText() reads later.
  void start(const std::string& yaml, std::vector<std::string> geodata = {std::begin(geodataFiles),
                                                                          std::end(geodataFiles)}) {
    fs::create_directories(dir_);
    for (const std::string& name : geodata)
      fs::copy_file(executableDir() / "geodata" / name, dir_ / name);
    // The ports are released as late as possible, right before the child that has to bind them is
    // launched.
    handOverPorts();
    auto child = ChildProcess::start(executableDir() / coreName, {"-d", utf8(dir_), "-f", "-"},
                                     yaml, dir_ / "stdout.log", dir_ / "stderr.log");
    ASSERT_TRUE(child) << child.error().text();
    process_.emplace(std::move(*child));
  }

  // Polls the controller until it answers; false when the process ended or the bound passed.
  bool waitReady() {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      // Until the controller listens, a call fails with status 0 and the loop tries again.
      if (call("GET", "/").status == 200) return true;
      // This wait does two jobs: it paces the polling at 50 ms, and it notices a process that has
      // ended, so that a failed start is reported at once and not after the full bound.
      if (process_->wait(50ms)) return false;
    }
    return false;
  }

  // Fatal assertions return only from the function that holds them, so a failure here marks the
  // test as failed while the test body itself goes on.
  void startReady(const std::string& yaml) {
    start(yaml);
    ASSERT_TRUE(waitReady()) << "the core did not come up: " << stderrText();
  }

  // Before the controller and mixed ports are bound by number (reserved_ports.h).
  void handOverPorts() { ports_.handOver(); }

  // No value means that the process was still running when the bound passed; otherwise it is the
  // exit code.
  std::optional<int> waitExit() { return process_->wait(bound); }
  std::string stderrText() const { return readFile(dir_ / "stderr.log"); }

  // A controller call; `authorization` nullopt sends the run's secret, "" sends no header.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                 std::optional<std::string> authorization = std::nullopt) {
    net::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(controller) + path;
    std::string header = authorization.value_or("Bearer " + secret);
    if (!header.empty()) request.headers.set("Authorization", header);
    // An empty `body` sends neither content nor a content type, which suits GET and DELETE.
    if (!body.empty()) {
      request.headers.set("Content-Type", "application/json");
      request.body = base::SecretBuffer::copyOf(body);
    }
    return send(*client_, std::move(request));
  }

  // A wrong status is recorded, but the body is still parsed, so the failure message shows what
  // the controller said.
  Json json(const std::string& path) {
    HttpReply reply = call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return mustJson(reply.body);
  }

  // A GET through the mixed port.
  HttpReply proxied(const std::string& url) {
    // Each call makes its own client because the proxy is a setting of the client. Without
    // keep-alive the connection does not linger after the reply, which matters to tests that wait
    // for the core's connection list to become empty.
    auto client = net::newClient({.proxy = net::ProxyMode::fixed,
                                  .proxyUrl = "http://127.0.0.1:" + std::to_string(mixed),
                                  .keepAlive = false});
    net::Request request;
    request.url = url;
    return send(*client, std::move(request));
  }

  std::uint16_t controller = 0;
  std::uint16_t mixed = 0;
  // Letters and digits only, so the same text can stand unquoted in the YAML and in the
  // Authorization header.
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

 private:
  testsupport::ReservedPorts ports_;
  fs::path dir_;
  // Empty until start() succeeds. waitReady() and waitExit() dereference it, so they may only be
  // called after that.
  std::optional<ChildProcess> process_;
  // Controller calls go straight to the loopback address and not through a proxy.
  std::shared_ptr<net::Client> client_ =
      net::newClient({.proxy = net::ProxyMode::none, .keepAlive = false});
};

class CoreDoubleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // initSockets() returns an error when it fails, hence the check for false. It has to come
    // before any use of the coredouble socket functions, and a fatal failure in SetUp makes gtest
    // skip the test body.
    ASSERT_FALSE(coredouble::initSockets());
    ASSERT_TRUE(fs::exists(executableDir() / coreName)) << "the stand-in is not installed";
  }
};

// The reservations that the tests give the stand-in its ports with: a held port refuses
// connections, and once handed over the stand-in's listener binds it and keeps it.
TEST_F(CoreDoubleProcess, BindsAReservedPortThatNoOneElseGets) {
  const base::IpAddr loopback = base::IpAddr::v4({127, 0, 0, 1});
  testsupport::ReservedPorts ports;
  const std::uint16_t first = freePort(ports), second = freePort(ports);
  ASSERT_NE(first, 0);
  EXPECT_NE(first, second);
  // This must come before handOver(), as it is the held reservation that is being tested: the port
  // is taken, yet nobody can connect to it.
  EXPECT_FALSE(coredouble::connectTo(loopback, first, 5s));
  ports.handOver();
  auto listener = coredouble::listenLoopback(first);
  ASSERT_TRUE(listener) << listener.error().text();
  // The first listener is still alive here, so a second one on the same port has to fail.
  EXPECT_FALSE(coredouble::listenLoopback(first));
  // No accept is needed for this: the system completes connections to a listening socket and
  // queues them.
  EXPECT_TRUE(coredouble::connectTo(loopback, first, 5s));
}

// Each case gets a fresh run and has to end by itself within the bound, with the expected code and
// with something written to its error output. The cases cover missing geodata, a group naming an
// unknown proxy, a scripted exit and ports already taken.
TEST_F(CoreDoubleProcess, RefusesToStartAsTheCoreDoes) {
  struct Case {
    std::string name;
    std::string rest;
    std::vector<std::string> geodata;
    std::optional<int> code;  // nullopt: any non-zero code
    bool holdMixed = false;
    bool holdController = false;
  };
  std::vector<Case> cases;
  for (const char* missing : geodataFiles) {
    Case c{std::string("without ") + missing, topology, {}, std::nullopt};
    // For a missing GeoIP.dat, for example, this copies the other three names. The string_view
    // makes the comparison one of text; two plain char pointers would be compared by address.
    for (const char* name : geodataFiles)
      if (std::string_view(name) != missing) c.geodata.push_back(name);
    cases.push_back(c);
  }
  std::vector<std::string> all(std::begin(geodataFiles), std::end(geodataFiles));
  cases.push_back({"member that does not exist",
                   "proxy-groups: [{name: g, type: select, proxies: [ghost]}]\n", all,
                   std::nullopt});
  // The only case that asks for an exact code, which shows that the number in the configuration is
  // the one the process exits with.
  cases.push_back({"exit asked for", topology + "x-double-exit-during-startup: 7\n", all, 7});
  cases.push_back({"mixed port in use", topology, all, std::nullopt, true, false});
  cases.push_back({"controller port in use", topology, all, std::nullopt, false, true});
  for (const Case& c : cases) {
    CoreRun run;
    // Lives to the end of the iteration, so the port stays occupied for as long as the child tries
    // to start.
    std::optional<coredouble::Socket> held;
    if (c.holdMixed || c.holdController) {
      // The reservation itself has the port until it is handed over, so this must come before the
      // listener below. start() then calls handOverPorts() a second time for the same run.
      run.handOverPorts();
      auto listener = coredouble::listenLoopback(c.holdMixed ? run.mixed : run.controller);
      ASSERT_TRUE(listener) << c.name << ": " << listener.error().text();
      held = std::move(*listener);
    }
    run.start(run.config(c.rest), c.geodata);
    auto code = run.waitExit();
    ASSERT_TRUE(code) << c.name << ": still running";
    if (c.code) {
      EXPECT_EQ(*code, *c.code) << c.name;
    } else {
      EXPECT_NE(*code, 0) << c.name;
    }
    EXPECT_NE(run.stderrText(), "") << c.name;
  }

  // Not a map at all.
  CoreRun run;
  // Valid YAML, but a list at the top level, so the refusal comes from its shape and not from a
  // syntax error.
  run.start("- mode\n- rule\n");
  auto code = run.waitExit();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(run.stderrText().find("not a map"), std::string::npos) << run.stderrText();
}

TEST_F(CoreDoubleProcess, AnswersOnlyAfterTheStartupDelay) {
  CoreRun run;
  // The clock is read before the launch, so the measured span contains the whole delay and the
  // lower limit cannot be missed because of slow polling.
  auto launched = std::chrono::steady_clock::now();
  run.start(run.config(topology + "x-double-startup-delay-ms: 800\n"));
  ASSERT_TRUE(run.waitReady()) << run.stderrText();
  EXPECT_GE(std::chrono::steady_clock::now() - launched, 800ms);
}

TEST_F(CoreDoubleProcess, RefusesCallsWithoutTheSecret) {
  CoreRun run;
  run.startReady(run.config());
  const std::string s = run.secret;
  // Near misses of the right header: none, a wrong token, one character too many, the scheme in
  // lower case, another scheme, the bare secret, the scheme alone and a doubled space. All must be
  // refused, so the header has to match as a whole.
  const std::vector<std::string> headers = {
      "", "Bearer wrong", "Bearer " + s + "0", "bearer " + s, "Basic " + s,
      s,  "Bearer",       "Bearer  " + s};
  for (const std::string& header : headers) {
    // The log path is among them because it normally answers with an open stream; without the
    // secret it has to give the same short reply as the others.
    for (const char* path : {"/", "/proxies", "/logs?level=debug"}) {
      HttpReply reply = run.call("GET", path, "", header);
      EXPECT_EQ(reply.status, 401) << "[" << header << "] " << path;
      EXPECT_EQ(reply.body, R"({"message":"Unauthorized"})") << "[" << header << "] " << path;
    }
  }
  HttpReply hello = run.call("GET", "/");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(mustJson(hello.body), Json({{"hello", "mihomo"}}));
  EXPECT_EQ(mustJson(run.call("GET", "/version").body)["meta"], true);
}

TEST_F(CoreDoubleProcess, ConfigsFollowPatches) {
  CoreRun run;
  run.startReady(run.config());
  Json configs = run.json("/configs");
  EXPECT_EQ(configs["mode"], "rule");
  EXPECT_EQ(configs["mixed-port"], run.mixed);
  EXPECT_EQ(configs["tun"]["enable"], false);
  EXPECT_EQ(configs["tun"]["device"], "Ferrowind");

  // The steps build on each other, and each row gives the state after it. The second is refused
  // with 400, for example, so the mode stays "global" from the first. The "Mode" row shows that
  // keys and values are accepted in any case and reported in lower case, and the last that a patch
  // with a port succeeds without changing the port.
  struct Step {
    const char* body;
    int status;
    const char* mode;
    bool tun;
  } steps[] = {
      {R"({"mode":"global","tun":{"enable":true}})", 204, "global", true},
      {R"({"mode":"sideways"})", 400, "global", true},
      {R"({"tun":{"enable":false}})", 204, "global", false},
      {R"({"tun":{"enable":"yes"}})", 400, "global", false},
      {R"({"Mode":"Direct"})", 204, "direct", false},
      {"not json", 400, "direct", false},
      {R"({"mode":"rule","mixed-port":1})", 204, "rule", false},
  };
  for (const Step& step : steps) {
    HttpReply reply = run.call("PATCH", "/configs", step.body);
    EXPECT_EQ(reply.status, step.status) << step.body << ": " << reply.body;
    configs = run.json("/configs");
    EXPECT_EQ(configs["mode"], step.mode) << step.body;
    EXPECT_EQ(configs["tun"]["enable"], step.tun) << step.body;
    EXPECT_EQ(configs["mixed-port"], run.mixed) << step.body;
  }
}

TEST_F(CoreDoubleProcess, RefusedTunStaysOff) {
  CoreRun run;
  // Built from `nodes` and not `topology`, because it brings its own tun section. A refused TUN
  // does not keep the core from starting; it only shows as disabled afterwards.
  run.startReady(run.config(std::string(nodes) +
                            "tun: {enable: true, device: Ferrowind}\nx-double-refuse-tun: true\n"));
  EXPECT_EQ(run.json("/configs")["tun"]["enable"], false);
  // The patch is applied in part: the reply is 500 because of the TUN, yet the mode sent along
  // with it has changed, as the checks below confirm.
  HttpReply reply = run.call("PATCH", "/configs", R"({"mode":"global","tun":{"enable":true}})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("Start TUN listening error"), std::string::npos) << reply.body;
  Json configs = run.json("/configs");
  EXPECT_EQ(configs["tun"]["enable"], false);
  EXPECT_EQ(configs["mode"], "global");
  EXPECT_EQ(run.call("PATCH", "/configs", R"({"tun":{"enable":false}})").status, 204);
}

TEST_F(CoreDoubleProcess, ListsGlobalGroupsAndNodes) {
  CoreRun run;
  run.startReady(run.config());
  Json proxies = run.json("/proxies")["proxies"];
  Json global = proxies["GLOBAL"];
  // GLOBAL is not in the configuration; the core adds it. Its members are the two built-in
  // proxies, then the nodes, then the groups, each in configuration order and with the hidden
  // group included.
  EXPECT_EQ(global["type"], "Selector");
  EXPECT_EQ(global["all"],
            Json({"DIRECT", "REJECT", "node-a", "node-b", "Proxy", "Auto", "Hidden"}));
  EXPECT_EQ(global["now"], "DIRECT");
  struct Expect {
    const char* name;
    const char* type;
    std::optional<bool> hidden;  // groups only
  } expects[] = {{"DIRECT", "Direct", {}},      {"REJECT", "Reject", {}},
                 {"node-a", "Shadowsocks", {}}, {"node-b", "Trojan", {}},
                 {"Proxy", "Selector", false},  {"Auto", "URLTest", false},
                 {"Hidden", "Selector", true}};
  for (const Expect& e : expects) {
    const Json& entry = proxies[e.name];
    EXPECT_EQ(entry["name"], e.name);
    EXPECT_EQ(entry["type"], e.type) << e.name;
    EXPECT_EQ(entry["history"], Json::array()) << e.name;
    // No value in the table means that the key must be absent, which is not the same as false:
    // nodes have no `hidden` at all, while ordinary groups have it as false.
    EXPECT_EQ(entry.contains("hidden"), e.hidden.has_value()) << e.name;
    if (e.hidden) {
      EXPECT_EQ(entry["hidden"], *e.hidden) << e.name;
    }
  }
  EXPECT_EQ(proxies["Proxy"]["now"], "node-a");
  EXPECT_EQ(proxies["Proxy"]["all"], Json({"node-a", "node-b", "DIRECT"}));
}

TEST_F(CoreDoubleProcess, SelectsLinesByEscapedNames) {
  CoreRun run;
  // The names hold non-ASCII characters, spaces, a slash and a percent sign. An escaped slash has
  // to stay part of one path segment, so the path must be split before it is decoded.
  run.startReady(run.config(R"(proxies:
  - {name: 节点 1, type: vmess, server: a.invalid, port: 1, uuid: 00000000-0000-0000-0000-000000000000}
  - {name: 节点 2, type: vless, server: b.invalid, port: 1, uuid: 00000000-0000-0000-0000-000000000000}
proxy-groups:
  - {name: 线路 A/B, type: select, proxies: [节点 1, 节点 2]}
  - {name: 50% off, type: select, proxies: [节点 2, 节点 1]}
  - {name: Auto, type: url-test, proxies: [节点 1]}
rules: ['MATCH,线路 A/B']
)"));
  struct Case {
    const char* group;
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"线路 A/B", R"({"name":"节点 2"})", 204, ""},
      {"线路 A/B", R"({"name":"nope"})", 400, "Selector update error: proxy not exist"},
      {"nope", R"({"name":"节点 2"})", 404, "Resource not found"},
      {"Auto", R"({"name":"节点 1"})", 400, "Must be a Selector"},
      {"线路 A/B", "{", 400, "Body invalid"},
      {"50% off", R"({"Name":"节点 1"})", 204, ""},
  };
  for (const Case& c : cases) {
    HttpReply reply = run.call("PUT", "/proxies/" + base::pathEscape(c.group), c.body);
    EXPECT_EQ(reply.status, c.status) << c.group << " " << c.body;
    // The accepted cases have an empty message here, and their 204 replies carry no body that
    // could be parsed.
    if (*c.message) {
      EXPECT_EQ(mustJson(reply.body)["message"], c.message) << c.group << " " << c.body;
    }
  }
  // The refused requests for this group came after the accepted one, so this also shows that they
  // left the selection alone.
  EXPECT_EQ(run.json("/proxies/" + base::pathEscape("线路 A/B"))["now"], "节点 2");
  EXPECT_EQ(run.json("/proxies/" + base::pathEscape("50% off"))["now"], "节点 1");
  // Guards against decoding twice. Escaping turns the percent sign into %25, so one decoding gives
  // the name "50%25 off", which no group has. A second decoding would give "50% off" and find the
  // group.
  EXPECT_EQ(run.call("GET", "/proxies/" + base::pathEscape("50%25 off")).status, 404);
}

TEST_F(CoreDoubleProcess, TestsGroupDelays) {
  Origin origin;
  CoreRun run;
  // node-a and node-b get scripted results, and the remap leads probe.test:80 to the local origin,
  // so nothing here depends on the network outside.
  run.startReady(run.config(topology +
                            "x-double-delays: {node-a: 120, node-b: fail}\n"
                            "x-double-remap: {'probe.test:80': " +
                            std::to_string(origin.port()) + "}\n"));
  auto delay = [&](const char* group, const char* expected) {
    base::Query query;
    query.set("url", "http://probe.test/generate_204");
    query.set("timeout", "6500");
    // The empty string leaves the parameter out of the query altogether.
    if (*expected) query.set("expected", expected);
    return run.call("GET", "/group/" + base::pathEscape(group) + "/delay?" + query.encode());
  };
  // DIRECT is measured for real against the origin, which answers 204.
  HttpReply reply = delay("Proxy", "204");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json delays = mustJson(reply.body);
  // Proxy has three members, but node-b fails and is left out of the reply, so two remain.
  EXPECT_EQ(delays.size(), 2u) << reply.body;
  EXPECT_EQ(delays["node-a"], 120);
  EXPECT_GE(delays["DIRECT"].get<int>(), 1);

  // The origin still answers 204, so with 200 expected DIRECT now counts as failed and drops out.
  // The scripted delay of node-a is not affected.
  reply = delay("Proxy", "200");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(mustJson(reply.body), Json({{"node-a", 120}}));

  // The only member of Hidden is node-b, whose test fails, so there is no delay to report and the
  // whole call fails.
  reply = delay("Hidden", "");
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(mustJson(reply.body)["message"], "get delay: all proxies timeout");
  EXPECT_EQ(delay("node-a", "").status, 404);

  Json proxies = run.json("/proxies")["proxies"];
  EXPECT_EQ(proxies["node-a"]["history"].back()["delay"], 120);
  EXPECT_EQ(proxies["node-b"]["history"].back()["delay"], 0);
  // Three tests reached node-b: two through Proxy and one through Hidden. A failed test is kept in
  // the history too, with a delay of 0.
  EXPECT_EQ(proxies["node-b"]["history"].size(), 3u);
  EXPECT_FALSE(proxies["node-a"]["history"].back()["time"].get<std::string>().empty());
}

TEST_F(CoreDoubleProcess, ReloadReplacesTheTopologyButNotPortsOrSecret) {
  CoreRun run;
  run.startReady(run.config());
  ASSERT_EQ(run.call("PUT", "/proxies/Proxy", R"({"name":"node-b"})").status, 204);

  // The ports and the secret differ from those of the run on purpose. If the reload took them
  // over, the later calls, which still use the old controller port and secret, would fail.
  std::string fresh = R"(mode: global
external-controller: 127.0.0.1:1
secret: another
mixed-port: 2
proxies:
  - {name: node-c, type: hysteria2, server: c.invalid, port: 443, password: p}
proxy-groups:
  - {name: Fresh, type: select, proxies: [node-c]}
rules: ['MATCH,Fresh']
)";
  // In order: a payload that is a list and not a map, an empty payload, a body that is not JSON,
  // and a group whose member does not exist.
  for (const char* bad :
       {R"({"payload":"- a\n- b\n"})", R"({"payload":""})", "nope",
        R"({"payload":"proxy-groups: [{name: g, type: select, proxies: [x]}]"})"}) {
    HttpReply reply = run.call("PUT", "/configs?force=true", bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_TRUE(mustJson(reply.body).contains("message")) << bad;
  }
  // A refused reload must leave the running topology in place.
  EXPECT_TRUE(run.json("/proxies")["proxies"].contains("Proxy"));

  // The YAML travels as a JSON string, so its newlines and quotes have to be escaped by a real
  // JSON writer.
  auto body = base::writeJson(Json{{"payload", fresh}});
  ASSERT_TRUE(body);
  ASSERT_EQ(run.call("PUT", "/configs?force=true", *body).status, 204);
  Json proxies = run.json("/proxies")["proxies"];
  EXPECT_TRUE(proxies.contains("Fresh"));
  EXPECT_FALSE(proxies.contains("Proxy"));
  EXPECT_EQ(proxies["node-c"]["type"], "Hysteria2");
  EXPECT_EQ(proxies["GLOBAL"]["all"], Json({"DIRECT", "REJECT", "node-c", "Fresh"}));
  Json configs = run.json("/configs");
  EXPECT_EQ(configs["mode"], "global");
  EXPECT_EQ(configs["mixed-port"], run.mixed);
  EXPECT_EQ(run.call("GET", "/", "", "Bearer another").status, 401);
}

// Reads a raw HTTP response: the head, then Content-Length bytes of body, waiting at most
// `wait` for each part.
std::string readResponse(
    coredouble::Socket& s,
    std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(bound)) {
  // Whatever has arrived is returned, even when the wait runs out, the peer closes or a read
  // fails, so the caller has to check the content.
  std::string data;
  char buffer[4096];
  while (s.readable(wait)) {
    auto n = s.receive(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    data.append(buffer, *n);
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::smatch m;
    std::string head = data.substr(0, end);
    // Set anew on each pass because the head is parsed again after each read. Without a
    // Content-Length header it stays 0, so a reply that is only a head is complete at its blank
    // line.
    std::size_t length = 0;
    if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
      length = std::stoul(m[1]);
    // The 4 is the blank-line separator. With a head of 80 bytes and a length of 17, the response
    // is complete at 80 + 4 + 17 = 101 bytes.
    if (data.size() >= end + 4 + length) break;
  }
  return data;
}

// Small requests one after another on one kept-alive connection are all answered well within
// a generous bound. A reply's head and body are two writes; when the second waited for the
// client's delayed acknowledgement of the first (Nagle's algorithm), each reply took 40 ms or
// more and fewer than half of them arrived in the bound.
TEST_F(CoreDoubleProcess, AnswersSmallRequestsOnAKeptAliveConnectionAtOnce) {
  CoreRun run;
  run.startReady(run.config());
  auto s = coredouble::connectTo(base::IpAddr::v4({127, 0, 0, 1}), run.controller, 5s);
  ASSERT_TRUE(s) << s.error().text();
  // 200 requests in 4 seconds leave 20 ms for each, so replies that take 40 ms could reach 100 at
  // most.
  constexpr int requests = 200;
  const auto until = std::chrono::steady_clock::now() + 4s;
  const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              run.secret + "\r\n\r\n";
  int answered = 0;
  while (answered < requests) {
    // Each reply may only wait for the time that is left, so a stalled one cannot stretch the test
    // by a full bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    ASSERT_FALSE(s->sendAll(request));
    const std::string reply = readResponse(*s, left);
    // An incomplete reply ends the loop without a failure of its own; the count after the loop
    // then falls short and shows how far the run got.
    if (!reply.ends_with(R"({"meta":true,"version":"core-double"})")) break;
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    ++answered;
  }
  EXPECT_EQ(answered, requests);
}

// Hands back a socket on which the proxy's part is over and further bytes belong to the target. If
// the connection fails, the result is an empty socket, which valid() tells apart.
coredouble::Socket openTunnel(const CoreRun& run, const std::string& target) {
  auto s = coredouble::connectTo(base::IpAddr::v4({127, 0, 0, 1}), run.mixed, 5s);
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return {};
  EXPECT_FALSE(s->sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  // The proxy's own answer has to be read off here, or it would be mixed into the first bytes from
  // the target.
  std::string reply = readResponse(*s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  return std::move(*s);
}

// The tracked connection whose source port is that of `s`, once it shows.
Json trackedConnection(CoreRun& run, const coredouble::Socket& s) {
  // The local port of this end is what the core sees as the source port, and it is unique among
  // the open connections. The controller reports it as a string, hence the conversion.
  std::string port = std::to_string(s.local().port);
  Json found;
  const bool shown = testsupport::eventually(
      [&] {
        Json reply = run.json("/connections");
        // With no open connections the controller gives null and not an empty array.
        if (reply["connections"].is_array())
          for (const Json& c : reply["connections"])
            if (c["metadata"]["sourcePort"] == port) {
              found = c;
              return true;
            }
        return false;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(bound), 20ms);
  if (!shown) ADD_FAILURE() << "no connection from port " << port;
  return found;
}

// A read that fails counts as an end just like an orderly close. Data still on its way is read and
// dropped, and the bound applies to each wait for more.
bool endsWithin(coredouble::Socket& s) {
  char buffer[256];
  while (s.readable(std::chrono::duration_cast<std::chrono::milliseconds>(bound))) {
    auto n = s.receive(buffer, sizeof buffer);
    if (!n || *n == 0) return true;
  }
  return false;
}

// Polls, because the core may need a moment to drop a connection after either side has closed it.
bool noConnectionsWithin(CoreRun& run) {
  return testsupport::eventually([&] { return run.json("/connections")["connections"].is_null(); },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(bound),
                                 20ms);
}

TEST_F(CoreDoubleProcess, CarriesAndTracksConnectionsOnTheMixedPort) {
  Origin origin;
  CoreRun run;
  run.startReady(run.config(
      topology + "x-double-remap: {'origin.test:80': " + std::to_string(origin.port()) + "}\n"));
  EXPECT_TRUE(run.json("/connections")["connections"].is_null());

  HttpReply plain = run.proxied("http://origin.test/hello");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "hello from origin");
  // The earlier connection has to be gone before the total is read, so that the value below is a
  // settled base for the later comparison.
  ASSERT_TRUE(noConnectionsWithin(run));
  std::int64_t uploadBefore = run.json("/connections")["uploadTotal"];
  EXPECT_GT(uploadBefore, 0);

  coredouble::Socket tunnel = openTunnel(run, "origin.test:80");
  ASSERT_TRUE(tunnel.valid());
  Json c = trackedConnection(run, tunnel);
  EXPECT_TRUE(std::regex_match(c["id"].get<std::string>(),
                               std::regex("^[a-f0-9]{8}-(?:[a-f0-9]{4}-){3}[a-f0-9]{12}$")))
      << c["id"];
  // Refers into `c`, so it must not be used after `c` is assigned again further down.
  const Json& m = c["metadata"];
  EXPECT_EQ(m["network"], "tcp");
  // The type follows from the CONNECT request and not from the port, which is 80 here.
  EXPECT_EQ(m["type"], "HTTPS");
  EXPECT_EQ(m["sourceIP"], "127.0.0.1");
  EXPECT_EQ(m["destinationPort"], "80");
  EXPECT_EQ(m["host"], "origin.test");
  EXPECT_EQ(m["destinationIP"], "127.0.0.1");
  // The chain runs from the node that carries the connection out to the group that the rule named.
  EXPECT_EQ(c["chains"], Json({"node-a", "Proxy"}));
  EXPECT_EQ(c["rule"], "DomainSuffix");
  EXPECT_EQ(c["rulePayload"], "test");
  // Both counters are still 0 although the CONNECT exchange has taken place, so only bytes inside
  // the tunnel count.
  EXPECT_EQ(c["upload"], 0);
  EXPECT_EQ(c["download"], 0);
  EXPECT_TRUE(std::regex_match(c["start"].get<std::string>(),
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$)")))
      << c["start"];

  // Real byte counts while the connection stays open.
  std::string request = "GET /hello HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  ASSERT_FALSE(tunnel.sendAll(request));
  std::string response = readResponse(tunnel);
  EXPECT_TRUE(response.ends_with("hello from origin")) << response;
  c = trackedConnection(run, tunnel);
  // The request is 42 bytes long: 21 for the request line, 19 for the Host line and 2 for the
  // blank line. The download covers the response with its head, not just the body.
  EXPECT_EQ(c["upload"], request.size());
  EXPECT_EQ(c["download"], response.size());
  Json totals = run.json("/connections");
  // The total runs on across connections, including those already closed.
  EXPECT_EQ(totals["uploadTotal"], uploadBefore + static_cast<std::int64_t>(request.size()));

  // Closing it from the controller ends the tunnel.
  EXPECT_EQ(run.call("DELETE", "/connections/" + c["id"].get<std::string>()).status, 204);
  EXPECT_TRUE(endsWithin(tunnel));
  EXPECT_TRUE(noConnectionsWithin(run));
  // An id that no connection has is answered with 204 as well.
  EXPECT_EQ(run.call("DELETE", "/connections/00000000-0000-4000-8000-000000000000").status, 204);

  // DELETE /connections closes them all.
  coredouble::Socket first = openTunnel(run, "origin.test:80");
  coredouble::Socket second = openTunnel(run, "origin.test:80");
  // Both must be listed before the DELETE, or a tunnel that is not tracked yet could escape it.
  trackedConnection(run, first);
  trackedConnection(run, second);
  EXPECT_EQ(run.call("DELETE", "/connections").status, 204);
  EXPECT_TRUE(endsWithin(first));
  EXPECT_TRUE(endsWithin(second));
  EXPECT_TRUE(noConnectionsWithin(run));
}

struct LogEntry {
  std::string type;
  std::string payload;
};

// One /logs stream, read line by line.
class LogReader {
 public:
  // If the request fails, `status` stays 0 and there is no body, so until() then returns an empty
  // list at once.
  LogReader(CoreRun& run, const std::string& level) {
    net::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(run.controller) + "/logs?level=" + level;
    request.headers.set("Authorization", "Bearer " + run.secret);
    auto response = client_->send(ctx_.ctx, std::move(request));
    if (!response) {
      ADD_FAILURE() << response.error().text();
      return;
    }
    status = response->status;
    body_ = std::move(response->body);
  }
  ~LogReader() {
    ctx_.cancel();
    if (body_) body_->close();
  }

  // Lines until one whose payload matches `pattern`, which is the last one returned.
  std::vector<LogEntry> until(const std::string& pattern) {
    // Reading continues where the last call stopped, so the result holds only the lines since
    // then. The tests use this to tie lines to the action just taken.
    std::vector<LogEntry> out;
    std::regex re(pattern);
    while (body_) {
      auto line = body_->readLine(65536);
      if (!line || !*line) {
        ADD_FAILURE() << "the stream ended before a line matched " << pattern;
        break;
      }
      Json json = mustJson(**line);
      out.push_back({json.value("type", ""), json.value("payload", "")});
      // A search and not a full match, so callers anchor their patterns with ^ and $ where it
      // matters.
      if (std::regex_search(out.back().payload, re)) break;
    }
    return out;
  }

  int status = 0;

 private:
  std::shared_ptr<net::Client> client_ =
      net::newClient({.proxy = net::ProxyMode::none, .keepAlive = false});
  // One deadline for the whole life of the reader, counted from its construction and not from each
  // line.
  base::CancelableContext ctx_ =
      base::Context::withTimeout(base::Context::background(), base::realClock(), bound);
  std::unique_ptr<net::Body> body_;
};

bool hasLine(const std::vector<LogEntry>& lines, const std::string& type,
             const std::string& payload) {
  for (const LogEntry& l : lines)
    if (l.type == type && l.payload == payload) return true;
  return false;
}

TEST_F(CoreDoubleProcess, StreamsTheLogInTheCoresFormats) {
  Origin origin;
  CoreRun run;
  // Never handed over, and alive to the end of the test, so the port stays held and connections to
  // it are refused. That gives the failing dial below.
  testsupport::ReservedPorts closedPorts;
  std::uint16_t closed = freePort(closedPorts);
  run.startReady(run.config(
      topology + "x-double-remap: {'origin.test:80': " + std::to_string(origin.port()) +
      ", 'closed.test:80': " + std::to_string(closed) + "}\n" +
      "x-double-log:\n  - {type: warning, payload: 'scripted warning'}\n  - 'scripted info'\n"));
  EXPECT_EQ(LogReader(run, "bogus").status, 400);

  LogReader debug(run, "debug");
  ASSERT_EQ(debug.status, 200);
  // Start-up lines written before any stream was open come first.
  auto lines = debug.until("^scripted info$");
  EXPECT_TRUE(hasLine(lines, "info", "Start initial configuration in progress"));
  EXPECT_TRUE(hasLine(lines, "warning", "scripted warning"));

  // Opened before the request below, so that both streams report the same connection and the level
  // filter can be compared.
  LogReader info(run, "info");
  ASSERT_EQ(info.status, 200);
  ASSERT_EQ(run.proxied("http://origin.test/hello").status, 200);
  const std::string tcp =
      R"(^\[TCP\] 127\.0\.0\.1:\d+ --> origin\.test:80 match DomainSuffix\(test\) using Proxy\[node-a\]$)";
  lines = debug.until(tcp);
  EXPECT_EQ(lines.back().type, "info");
  EXPECT_TRUE(hasLine(lines, "debug", "[DNS] resolve origin.test A"));
  EXPECT_TRUE(hasLine(lines, "debug", "[DNS] origin.test --> [127.0.0.1] A from x-double-remap"));
  auto infoLines = info.until(tcp);
  // The debug stream has shown look-up lines for the same request, so their absence here is the
  // work of the filter.
  for (const LogEntry& l : infoLines) EXPECT_NE(l.type, "debug") << l.payload;

  // A second look-up comes from the cache; a refused dial is a warning.
  ASSERT_EQ(run.proxied("http://origin.test/hello").status, 200);
  lines = debug.until(tcp);
  // The line before the last is read by index below, which needs at least two.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[lines.size() - 2].payload,
      std::regex(
          R"(^\[DNS\] cache hit origin\.test --> \[127\.0\.0\.1\] A, expire at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)")))
      << lines[lines.size() - 2].payload;
  EXPECT_EQ(run.proxied("http://closed.test/").status, 502);
  lines = debug.until(R"(^\[TCP\] dial )");
  EXPECT_EQ(lines.back().type, "warning");
  EXPECT_TRUE(std::regex_match(
      lines.back().payload,
      std::regex(
          R"(^\[TCP\] dial Proxy \(match DomainSuffix/test\) 127\.0\.0\.1:\d+ --> closed\.test:80 error: .+$)")))
      << lines.back().payload;

  // TUN and configuration events.
  ASSERT_EQ(run.call("PATCH", "/configs", R"({"tun":{"enable":true}})").status, 204);
  // The first alternative matches the error text of a refused TUN, so a failure ends the reading
  // at once and shows in the check below, where otherwise the reader would wait for a success line
  // that never comes.
  lines = debug.until("Start TUN listening|^\\[TUN\\] ");
  EXPECT_TRUE(lines.back().payload.starts_with("[TUN] Tun adapter listening at: Ferrowind("))
      << lines.back().payload;
  auto body = base::writeJson(Json{{"payload", run.config()}});
  ASSERT_TRUE(body);
  ASSERT_EQ(run.call("PUT", "/configs?force=true", *body).status, 204);
  // The start-up lines were read long ago, so the "Start" line found below can only come from this
  // reload.
  lines = debug.until("^Initial configuration complete");
  EXPECT_TRUE(hasLine(lines, "info", "Start initial configuration in progress"));
}

}  // namespace
}  // namespace coretest
