// What an engine test runs on: the stand-in core (mihomo beside the test executable) started
// for real through the system's core process port, a fresh data directory, the registry (a
// fake, or under Windows a real scratch key), and stand-ins for the resolver, the network
// interfaces and the controller client that record what the engine does.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "support/ports/backends.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "engine/engine.h"
#include "net/http.h"
#include "platform/core_process.h"
#include "platform/network_interfaces.h"
#include "platform/resolver.h"
#include "support/ports/fake_system.h"
#include "support/ports/hooked_ports.h"
#include "support/ports/registry_fixture.h"
#include "support/ports/reserved_ports.h"
#include "support/ports/temp_dir.h"

namespace enginetest {

using namespace std::chrono_literals;

inline constexpr const char* testLink = "https://sub1.ferrowind.example:31877/sub/engine-test";
inline constexpr const char* testLinkHost = "sub1.ferrowind.example";

// An address from its text, or the invalid address.
base::IpAddr ip(std::string_view text);

class FakeResolver final : public platform::Resolver {
 public:
  base::Result<std::vector<base::IpAddr>> lookupHost(const base::Context& ctx,
                                                     const std::string& host) override;
  std::mutex mu;
  std::map<std::string, std::vector<base::IpAddr>> hosts;
  base::Error error;  // every lookup fails with it when set
  std::vector<std::string> lookups;
  std::vector<std::optional<base::TimePoint>> deadlines;
};

class FakeInterfaces final : public platform::NetworkInterfaces {
 public:
  base::Result<std::vector<platform::NetworkInterface>> list() override;
  std::mutex mu;
  std::vector<platform::NetworkInterface> interfaces{{"lo", true}, {"Ferrowind", true}};
  base::Error error;
};

// The system's core processes, counted; the pids of the started cores are kept. The reserved
// ports, when set, are handed over when a started core is resumed.
class CountingProcesses final : public platform::CoreProcesses {
 public:
  explicit CountingProcesses(platform::CoreProcesses& inner) : inner_(inner) {}
  base::Result<std::unique_ptr<platform::ProcessJob>> newProcessJob() override;
  base::Error assignProcessJob(platform::ProcessJob& job, std::uint32_t processId) override;
  base::Result<std::shared_ptr<platform::CoreProcess>> start(
      const platform::CoreLaunch& launch) override;
  std::vector<std::string> environment() override { return inner_.environment(); }

  std::atomic<int> jobs{0};
  std::atomic<int> starts{0};
  std::atomic<int> kills{0};
  base::Error assignError;  // assignProcessJob fails with it when set
  testsupport::ReservedPorts* corePorts = nullptr;
  std::mutex mu;
  std::vector<std::uint32_t> pids;
  std::optional<platform::CoreLaunch> lastLaunch;  // without its input

 private:
  platform::CoreProcesses& inner_;
};

// One controller call as the engine made it: method, path below the controller's base, body.
struct Call {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
  std::string contentType;
  // How long the call had from the moment it was sent; none without a deadline.
  std::optional<base::Duration> timeLeft;
};

struct CannedReply {
  int status = 200;
  std::string body;
};

// The engine's controller client, recording its calls; `script` may answer a call itself, or
// fail it (an error), instead of the core.
class ScriptedClient final : public net::Client {
 public:
  using Script = std::function<std::optional<base::Result<CannedReply>>(const Call&)>;
  ScriptedClient(std::shared_ptr<net::Client> inner, base::Clock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  base::Result<net::Response> send(const base::Context& ctx, net::Request request) override;

  // The calls but those of the log stream, which the telemetry reader opens at any time.
  std::vector<Call> calls();
  // The log stream's calls.
  std::vector<Call> logCalls();
  void clear();
  // The calls with this method and path.
  int count(std::string_view method, std::string_view path);
  void setScript(Script script);

 private:
  std::shared_ptr<net::Client> inner_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<Call> calls_;
  Script script_;
};

using testsupport::Backend;
using testsupport::backendName;
using testsupport::backends;
// The fake registry everywhere, and a real scratch key in the Windows build.

// A complete subscription for the stand-in core: three nodes, the groups "Proxy" (the three
// nodes) and "Other" (DIRECT and node-a), a MATCH rule, and `extra` appended as top-level YAML.
std::string subscription(const std::string& extra = "");

// The folder of the test executable, where mihomo and geodata lie.
std::string executablePath();

struct EngineEnv {
  explicit EngineEnv(Backend backend = Backend::fake);
  ~EngineEnv();

  engine::EnginePorts ports();
  // startEngine with the data directory, the test link and a bound of 30 s.
  base::Result<std::shared_ptr<engine::Engine>> start(const std::string& yaml,
                                                      const engine::RoutingOptions& routing = {});
  // The entries of the data directory.
  std::vector<std::string> dataEntries() const;
  // The controller client of the last engine started.
  ScriptedClient& controller();

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::RegistryFixture> registry;
  testsupport::RecordingInternetOptions options;
  // Writes and deletes of registry values.
  std::atomic<int> registryWrites{0};
  testsupport::FakeSystemInfo system;
  // The core's controller and mixed ports: reserved (reserved_ports.h), so that no test beside
  // this one takes them before the core binds them.
  testsupport::ReservedPorts corePorts;
  CountingProcesses processes{platform::systemCoreProcesses()};
  FakeResolver resolver;
  FakeInterfaces interfaces;
  base::Clock* clock = &base::realClock();
  // The engine's free port picker; a port of corePorts unless a test sets its own.
  std::function<base::Result<int>()> freePort;
  std::function<engine::WallTime()> wallNow;
  // A CA file the probe client (through the mixed port) trusts instead of the system's roots.
  std::string probeCaFile;
  // Given to the controller client when startEngine makes it, so that it answers from the
  // first call on.
  ScriptedClient::Script script;

 private:
  std::unique_ptr<testsupport::HookedInternetSettings> settings_;
  std::mutex mu_;
  std::shared_ptr<ScriptedClient> controller_;
};

// A local HTTPS server whose certificate names `hosts`, for checks through the mixed port.
// Natively it runs in the test, one per test, so that tests running side by side each set their
// own routes; the Windows tests under Wine (one process, one test at a time) use the
// fw-test-server that ctest starts as `fixture` (TLS 1.2 at most, as Wine's Schannel needs).
class Origin {
 public:
  Origin(std::vector<std::string> hosts, std::string fixture);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  // Empty when ready, else why not.
  std::string open();
  // A route script in the JSON form of https_test_server.h.
  void setRoutes(const base::Json& routes);
  int port() const { return port_; }
  const std::string& caFile() const { return ca_; }

 private:
  struct Server;
  std::vector<std::string> hosts_;
  std::string fixture_;
  int port_ = 0;
  std::string ca_;
  std::unique_ptr<Server> server_;
};

// Waits (bounded by 20 s) until the engine's `done` is closed.
bool waitDone(engine::Engine& e);

// The Internet Settings values that the system proxy writes, as the registry holds them.
std::optional<std::string> proxyServer(EngineEnv& env);
std::optional<std::uint32_t> proxyEnable(EngineEnv& env);

// The core's GET /configs through the engine's own request, or a failed expectation.
engine::EngineConfig coreConfig(engine::Engine& e);

}  // namespace enginetest
