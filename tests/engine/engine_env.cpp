/*
 * Supplies the surroundings in which the engine tests run: fakes for name lookup and interfaces,
 * wrappers that count or record what the engine does, and an HTTPS origin. EngineEnv::ports()
 * gathers them into the set that start() hands to the engine, so requests to the controller pass
 * through a ScriptedClient, which records each one and either answers it from a script or sends it
 * on. Process starts take a similar way through CountingProcesses. Records that several threads
 * may touch are guarded by mutexes. An environment must outlive its engine, which holds plain
 * pointers into it, and controller() may be used only after a start.
 */
#include "engine_env.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/ip.h"
#include "platform/ports.h"
#include "state/system_proxy.h"

#include "support/remote_fixture.h"

#ifdef _WIN32
#include "platform/windows/ports_windows.h"
#else
#include "support/https_test_server.h"
#include "support/test_ca.h"
#endif

namespace enginetest {

namespace {

// A reply body held in memory.
class MemoryBody final : public net::Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Copies at most n bytes and moves the offset on. With 5 bytes left and n = 3, successive reads
  // give 3, 2 and then 0, which marks the end.
  base::Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    const std::size_t k = std::min(n, bytes_.size() - offset_);
    std::memcpy(out, bytes_.data() + offset_, k);
    offset_ += k;
    return k;
  }
  // Moves to the end, so a read after closing gives 0 bytes.
  void close() override { offset_ = bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

// Passes each call on to the real process. The kill counter is a reference into the
// CountingProcesses that made this object, which therefore has to live longer.
class CountingProcess final : public platform::CoreProcess {
 public:
  CountingProcess(std::shared_ptr<platform::CoreProcess> inner, std::atomic<int>& kills,
                  testsupport::ReservedPorts* ports)
      : inner_(std::move(inner)), kills_(kills), ports_(ports) {}
  std::uint32_t id() const override { return inner_->id(); }
  // The core starts suspended: its ports are handed over as late as can be.
  base::Error resume() override {
    if (ports_) ports_->handOver();
    return inner_->resume();
  }
  void kill() override {
    // Counts calls, not deaths: killing the same process twice adds two.
    ++kills_;
    inner_->kill();
  }
  void wait() override { inner_->wait(); }

 private:
  std::shared_ptr<platform::CoreProcess> inner_;
  std::atomic<int>& kills_;
  // Not owned, and may be null, in which case resume() hands nothing over.
  testsupport::ReservedPorts* ports_;
};

// The path of a controller URL: everything from the first "/" after "http://host:port".
std::string pathOf(const std::string& url) {
  const std::size_t authority = url.find("://");
  if (authority == std::string::npos) return url;
  const std::size_t slash = url.find('/', authority + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

// Text that is not an address gives a default address instead of an error.
base::IpAddr ip(std::string_view text) {
  auto addr = base::parseAddr(text);
  return addr ? *addr : base::IpAddr();
}

// The host and the deadline are noted before the outcome is decided, so failed lookups are
// recorded too. A set error wins over the host table.
base::Result<std::vector<base::IpAddr>> FakeResolver::lookupHost(const base::Context& ctx,
                                                                 const std::string& host) {
  std::lock_guard lock(mu);
  lookups.push_back(host);
  deadlines.push_back(ctx.deadline());
  if (error) return base::fail(error);
  auto found = hosts.find(host);
  if (found == hosts.end()) return base::fail(platform::errors::lookupFailed);
  return found->second;
}

base::Result<std::vector<platform::NetworkInterface>> FakeInterfaces::list() {
  std::lock_guard lock(mu);
  if (error) return base::fail(error);
  return interfaces;
}

base::Result<std::unique_ptr<platform::ProcessJob>> CountingProcesses::newProcessJob() {
  ++jobs;
  return inner_.newProcessJob();
}

base::Error CountingProcesses::assignProcessJob(platform::ProcessJob& job,
                                                std::uint32_t processId) {
  // With an error set, the real call is skipped and the process stays outside the job.
  if (assignError) return assignError;
  return inner_.assignProcessJob(job, processId);
}

// "starts" counts attempts, while "pids" gets an entry only when a process was really created. The
// lock is released during the real start, so other threads can read the records meanwhile.
base::Result<std::shared_ptr<platform::CoreProcess>> CountingProcesses::start(
    const platform::CoreLaunch& launch) {
  ++starts;
  {
    std::lock_guard lock(mu);
    lastLaunch = launch;
    // Clears the input in the kept copy only; the process is started from the caller's launch,
    // which still has it.
    lastLaunch->input = {};
  }
  auto started = inner_.start(launch);
  if (!started) return started;
  std::lock_guard lock(mu);
  pids.push_back((*started)->id());
  return std::shared_ptr<platform::CoreProcess>(
      std::make_shared<CountingProcess>(std::move(*started), kills, corePorts));
}

// The call is recorded before it is answered, so requests that fail are listed as well. The script
// is copied under the lock but run outside it, so a script may itself use this client without a
// deadlock.
base::Result<net::Response> ScriptedClient::send(const base::Context& ctx, net::Request request) {
  Call call{request.method, pathOf(request.url), std::string(request.body.view())};
  call.authorization = std::string(request.headers.get("Authorization").value_or(""));
  call.contentType = std::string(request.headers.get("Content-Type").value_or(""));
  // What is left at the moment of sending, by the clock the client was given; it stays empty when
  // the context has no deadline.
  if (auto deadline = ctx.deadline()) call.timeLeft = *deadline - clock_.now();
  Script script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    script = script_;
  }
  if (script)
    if (auto canned = script(call)) {
      // A canned error is returned as if the transport had failed, with no response at all.
      if (!*canned) return base::fail(canned->error());
      net::Response response;
      response.status = (*canned)->status;
      response.body = std::make_unique<MemoryBody>((*canned)->body);
      return response;
    }
  return inner_->send(ctx, std::move(request));
}

namespace {

// Separates the log stream from other requests: calls() leaves it out and logCalls() returns
// nothing else, while count() looks at both.
bool isLogStream(const Call& call) {
  return call.path.starts_with("/logs");
}

}  // namespace

std::vector<Call> ScriptedClient::calls() {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& call : calls_)
    if (!isLogStream(call)) out.push_back(call);
  return out;
}

std::vector<Call> ScriptedClient::logCalls() {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& call : calls_)
    if (isLogStream(call)) out.push_back(call);
  return out;
}

void ScriptedClient::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The path must match exactly, with its query and its percent escapes.
int ScriptedClient::count(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.method == method && c.path == path;
  }));
}

// Applies from the next request on; one that has already copied the old script finishes with it.
void ScriptedClient::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

// The extra text lands behind the rules at the start of a line, so it has to be top-level YAML.
std::string subscription(const std::string& extra) {
  std::string yaml = R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: pa}
  - {name: node-b, type: ss, server: b.invalid, port: 8388, cipher: aes-128-gcm, password: pb}
  - {name: node-c, type: ss, server: c.invalid, port: 8388, cipher: aes-128-gcm, password: pc}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b, node-c]}
  - {name: Other, type: select, proxies: [DIRECT, node-a]}
rules: ['MATCH,Proxy']
)";
  return yaml + extra;
}

// Gives an empty string on failure on either platform, and no exception on the path through /proc.
std::string executablePath() {
#ifdef _WIN32
  auto path = platform::windowsSystemInfo().executablePath();
  return path ? *path : std::string();
#else
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
#endif
}

EngineEnv::EngineEnv(Backend backend) {
  if (backend == Backend::fake) {
    registry = std::make_unique<testsupport::FakeRegistryFixture>();
  } else {
#ifdef _WIN32
    registry = std::make_unique<testsupport::ScratchRegistryFixture>(
        testsupport::ScratchRegistryFixture::randomName());
#endif
  }
  // Counts the operations that change the registry; reads pass uncounted. The lambda holds this
  // object's address, so the environment must stay where it was built.
  settings_ = std::make_unique<testsupport::HookedInternetSettings>(
      registry->settings(), [this](const testsupport::PortCall& call) {
        if (call.op == "writeString" || call.op == "writeDword" || call.op == "deleteValue")
          ++registryWrites;
        return base::Error();
      });
  system.executable = executablePath();
  resolver.hosts[testLinkHost] = {ip("203.0.113.7")};
  // Both sides share one reservation: freePort takes ports from it, and CountingProcess::resume()
  // hands them over just before the core runs.
  processes.corePorts = &corePorts;
  freePort = [this] {
    auto port = corePorts.take();
    EXPECT_TRUE(port) << port.error().text();
    return port;
  };
}

EngineEnv::~EngineEnv() = default;

engine::EnginePorts EngineEnv::ports() {
  engine::EnginePorts p;
  p.os.files = platform::systemPorts().files;
  p.os.internetSettings = settings_.get();
  p.os.internetOptions = &options;
  p.os.system = &system;
  p.processes = &processes;
  p.resolver = &resolver;
  p.interfaces = &interfaces;
  p.clock = clock;
  p.freePort = freePort;
  p.wallNow = wallNow;
  p.newHttpClient = [this](const net::ClientOptions& options) -> std::shared_ptr<net::Client> {
    // A client that uses a proxy is the probe and is neither scripted nor recorded. Only a client
    // without one becomes the controller.
    if (options.proxy != net::ProxyMode::none) {
      net::ClientOptions probe = options;
      if (!probeCaFile.empty()) probe.testCaFile = probeCaFile;
      return net::newClient(std::move(probe));
    }
    auto inner = net::newClient(options);
    auto scripted = std::make_shared<ScriptedClient>(inner, *clock);
    // The environment's script is installed before the engine gets the client, so it can answer
    // the very first requests of a start.
    if (script) scripted->setScript(script);
    std::lock_guard lock(mu_);
    controller_ = scripted;
    return scripted;
  };
  return p;
}

base::Result<std::shared_ptr<engine::Engine>> EngineEnv::start(
    const std::string& yaml, const engine::RoutingOptions& routing) {
  auto bound = base::Context::withTimeout(base::Context::background(), base::realClock(), 30s);
  auto started = engine::startEngine(ports(), bound.ctx, dir.path(), yaml, testLink, routing);
  // The context limits the start alone; the engine goes on running after it is cancelled.
  bound.cancel();
  return started;
}

std::vector<std::string> EngineEnv::dataEntries() const {
  return testsupport::directoryNames(dir.path());
}

// Refers to the client created last, so after another start the reference has to be fetched again.
ScriptedClient& EngineEnv::controller() {
  std::lock_guard lock(mu_);
  return *controller_;
}

// Skips values until the channel closes. True means closed; any other error, such as the 20 s
// running out, gives false.
bool waitDone(engine::Engine& e) {
  auto bound = base::Context::withTimeout(base::Context::background(), base::realClock(), 20s);
  for (;;) {
    auto got = e.done->receive(bound.ctx);
    if (!got) return base::is(got.error(), base::errors::channelClosed);
  }
}

std::optional<std::string> proxyServer(EngineEnv& env) {
  auto value = env.registry->get(state::proxyServerValue);
  if (!value) return std::nullopt;
  return value->data;
}

std::optional<std::uint32_t> proxyEnable(EngineEnv& env) {
  auto value = env.registry->get(state::proxyEnableValue);
  if (!value || value->data.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  // The value is stored with the lowest byte first, so the loop goes from byte 3 down to 0: 01 00
  // 00 00 gives 1. The cast keeps bytes above 0x7F from being extended with their sign.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(value->data[i]);
  return v;
}

engine::EngineConfig coreConfig(engine::Engine& e) {
  auto config = e.configuration(base::Context::background());
  EXPECT_TRUE(config) << config.error().text();
  return config ? *config : engine::EngineConfig{};
}

// ---- Origin ---------------------------------------------------------------------------------

struct Origin::Server {
#ifndef _WIN32
  // Declared before the server and so destroyed after it: the directory with the certificate files
  // lasts as long as the server.
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::HttpsTestServer> server;
#else
  std::unique_ptr<testsupport::ControlClient> control;
#endif
};

Origin::Origin(std::vector<std::string> hosts, std::string fixture)
    : hosts_(std::move(hosts)), fixture_(std::move(fixture)), server_(std::make_unique<Server>()) {}

Origin::~Origin() = default;

// Returns an empty string on success and otherwise the reason. Outside Windows it makes
// certificates for the hosts and starts a server in this process; on Windows it finds one that
// already runs through its ready line.
std::string Origin::open() {
#ifndef _WIN32
  auto files = testsupport::makeTestCertificates(server_->dir.path(), hosts_);
  if (!files) return files.error().text();
  testsupport::ServerOptions options;
  options.certFile = files->certFile;
  options.keyFile = files->keyFile;
  auto server = testsupport::HttpsTestServer::start(options);
  if (!server) return server.error().text();
  server_->server = std::move(*server);
  port_ = server_->server->port();
  ca_ = files->caFile.string();
#else
  if (testsupport::fixtureRoot().empty()) return "FW_TEST_SERVERS is not set (run through ctest)";
  auto ready = testsupport::readyLine(fixture_);
  port_ = testsupport::portOf(ready, "https");
  ca_ = ready["ca"];
  if (port_ == 0) return "no fw-test-server runs in FW_TEST_SERVERS/" + fixture_;
  server_->control =
      std::make_unique<testsupport::ControlClient>(testsupport::portOf(ready, "control"));
#endif
  return {};
}

// Needs a successful open() first. The assertions leave only this method, so the calling test goes
// on after a failure.
void Origin::setRoutes(const base::Json& routes) {
  const std::string text = *base::writeJson(routes);
#ifndef _WIN32
  auto parsed = testsupport::routesFromJson(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  server_->server->setRoutes(*parsed);
#else
  auto [status, body] = server_->control->call("PUT", "/routes", text);
  ASSERT_EQ(status, 204) << body;
#endif
}

}  // namespace enginetest
