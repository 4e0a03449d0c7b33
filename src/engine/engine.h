// One run of the proxy core: its launch in a private runtime directory inside a kill-on-close
// job, the controller client, routing through TUN and the Windows system proxy, and the
// selection of lines; its telemetry (log stream, snapshots) and the checks taken through it.
//
// Lock order: the application's routing lock before an engine's `mu`, and `mu` before the
// engine's history lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "engine/checks.h"
#include "engine/errors.h"
#include "engine/history.h"
#include "net/http.h"
#include "platform/core_process.h"
#include "platform/network_interfaces.h"
#include "platform/ports.h"
#include "platform/resolver.h"
#include "profile/config.h"
#include "profile/prepare.h"

namespace engine {

using namespace std::chrono_literals;

// Deadlines of the controller calls and of the start.
inline constexpr base::Duration requestTimeout = 2s;    // a request whose caller sets none
inline constexpr base::Duration selectionTimeout = 3s;  // a line selection
inline constexpr base::Duration routingTimeout = 5s;    // a routing change
inline constexpr base::Duration cleanupTimeout = 2s;    // the last PATCH of stop, a rollback
inline constexpr base::Duration readinessTimeout = 60s;
inline constexpr base::Duration readinessInterval = 300ms;
inline constexpr base::Duration controlRouteLookupTimeout = 3s;
// More addresses than this for the subscription host give no control routes at all.
inline constexpr std::size_t maxControlRouteAddresses = 24;
inline constexpr std::size_t maxControllerReply = 2 * 1024 * 1024;
// GET /connections is read as it arrives and keeps only the newest rows, so its limit is on
// time (the request's deadline) more than on size: a core with 5,000 connections sends 3.4 MB.
inline constexpr std::size_t maxConnectionsReply = 64 * 1024 * 1024;

inline constexpr std::string_view geodataFolder = "geodata";
#ifdef _WIN32
inline constexpr std::string_view coreProgram = "mihomo.exe";
#else
inline constexpr std::string_view coreProgram = "mihomo";
#endif

// The group the core lists over all others; shown only in global mode.
inline constexpr std::string_view globalGroup = "GLOBAL";

inline constexpr std::string_view modeRule = "rule";
inline constexpr std::string_view modeGlobal = "global";
inline constexpr std::string_view modeDirect = "direct";

// The outbound choice.
struct RoutingOptions {
  std::string mode;          // "rule", "global" or "direct"; empty means "rule"
  bool systemProxy = false;  // point the Windows system proxy at the core
  bool tunDisabled = false;  // do not bring up the TUN adapter

  bool operator==(const RoutingOptions&) const = default;
};

// The mode, "rule" when empty.
std::string_view effectiveMode(const RoutingOptions& routing);

// The part of GET /configs the client reads.
struct EngineConfig {
  struct TunState {
    bool enable = false;
    std::string device;
  };
  std::string mode;
  std::int64_t mixedPort = 0;
  TunState tun;
};

struct DelayRecord {
  std::int64_t delay = 0;  // milliseconds
};

// One proxy group as the client sees it.
struct ProxySelector {
  std::string name;  // the key the core lists the entry under
  std::string type;  // "Selector" for the groups here
  std::string now;   // the member in use
  std::vector<std::string> all;
  bool hidden = false;
  std::vector<DelayRecord> history;
  // Never read from or written to JSON: the latest delay of the current member, 0 when none.
  std::int64_t delay = 0;
};

// Decoders of the controller's replies; member names match regardless of letter case.
base::Result<EngineConfig> decodeEngineConfig(const base::Json& reply);
base::Result<ProxySelector> decodeProxySelector(const base::Json& entry);

// What an engine runs on. Null members have no system implementation in this build.
struct EnginePorts {
  // files, internetSettings and internetOptions (system proxy), system (executable path).
  platform::Ports os;
  platform::CoreProcesses* processes = nullptr;
  platform::Resolver* resolver = nullptr;
  platform::NetworkInterfaces* interfaces = nullptr;
  base::Clock* clock = nullptr;
  // Test seams, empty in the product: the free port picker (controllerPort) and the maker of
  // the HTTP clients (net::newClient).
  std::function<base::Result<int>()> freePort;
  std::function<std::shared_ptr<net::Client>(const net::ClientOptions&)> newHttpClient;
  // The wall clock that stamps log lines as they arrive; std::chrono::system_clock when empty.
  std::function<WallTime()> wallNow;
};

// The operating system's ports and the real clock.
EnginePorts systemEnginePorts();

using DoneChannel = base::Channel<std::monostate>;

// One reading of a running core, owned by the caller. Every list is newest first and holds at
// most historyLimit entries.
struct EngineSnapshot {
  std::string mode;
  bool tun = false;                   // the TUN adapter is really up
  bool systemProxy = false;           // Windows points at this core's mixed port
  base::TimePoint started{};          // the run's start on the engine's clock; zero: no reading
  std::vector<ProxySelector> groups;  // without "GLOBAL" unless the mode is global
  std::vector<ConnectionRow> connections;  // live, by start time
  std::vector<ConnectionRow> recent;       // seen in the log
  std::vector<DnsRow> dns;
  std::vector<EngineLog> logs;
  std::int64_t upload = 0;  // the core's byte totals since it started
  std::int64_t download = 0;
  std::int64_t nodes = 0;  // entries under `proxies` and `rules` of the loaded subscription
  std::int64_t rules = 0;
};

// A snapshot comes with an error and still carries what could be read: nothing when the
// configuration read failed, everything but the groups or the live connections when those
// failed (then `err` joins both failures, groups first).
struct SnapshotResult {
  EngineSnapshot snapshot;
  base::Error err;
};

class Engine;

// The node and rule counts of a subscription (unprepared).
struct SubscriptionCounts {
  std::int64_t nodes = 0;
  std::int64_t rules = 0;
};
// The counts of a subscription's tree; none when its `proxies` or `rules` is there but not a
// list.
std::optional<SubscriptionCounts> subscriptionCounts(const base::YamlNode& subscription);

// Launches the core for a fetched subscription (`configuration`, from `link`) in a new runtime
// directory under dataDir and returns it ready and routed as asked. The context bounds the
// start only. Errors: the values of engine::errors, or the start context's own error.
base::Result<std::shared_ptr<Engine>> startEngine(
    const EnginePorts& ports, const base::Context& ctx, const std::string& dataDir,
    base::ByteView configuration, std::string_view link, const RoutingOptions& routing);
// The same for a subscription already read (a refresh's): its tree goes to the preparation.
base::Result<std::shared_ptr<Engine>> startEngine(
    const EnginePorts& ports, const base::Context& ctx, const std::string& dataDir,
    profile::Subscription& subscription, std::string_view link, const RoutingOptions& routing);

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops the run if `stop` was not called, and waits for the telemetry reader and the
  // process waiter.
  ~Engine();

  // Fields of the run, fixed once startEngine has filled them.
  std::shared_ptr<platform::CoreProcess> process;
  std::shared_ptr<net::Client> client;  // the controller: direct, no keep-alive, no redirects
  std::shared_ptr<net::Client> probe;   // through the core's mixed port (routeProbeClient)
  std::string base;                     // "http://127.0.0.1:<port>"
  base::SecretBuffer secret;            // 64 lower-case hexadecimal digits
  int port = 0;                         // controller port
  int mixedPort = 0;
  std::string root;  // the data directory, for the system proxy's journal
  // Closed once the core process has ended and its runtime directory is gone.
  std::shared_ptr<DoneChannel> done;
  base::TimePoint started;
  // The engine's own context; `cancel` ends it (the telemetry reader runs under it).
  base::Context context;
  base::CancelFunc cancel;
  std::vector<std::string> controlRoutes;  // the subscription server's public /32 and /128

  // Connections, DNS queries and log rows from the log stream, and the subscription's counts.
  EngineHistory history;

  // Copies of the routing and the user's choices, taken under the engine's lock.
  RoutingOptions currentRouting();
  std::map<std::string, std::string> currentChoices();

  // Ends the run: restores the system proxy, turns TUN off, kills the core and waits until its
  // clean-up is finished. Safe to call more than once and from any task.
  void stop();
  // Polls the readiness test every 300 ms for up to 60 s.
  base::Error waitForReady(const base::Context& ctx);

  // One controller call: 2 s unless the context has a deadline, Bearer secret, JSON body, one
  // JSON value of at most 2 MiB decoded into `reply` when given.
  base::Error request(const base::Context& ctx, std::string_view method, std::string_view path,
                      base::Json* reply, base::ByteView body = {});
  base::Result<EngineConfig> configuration(const base::Context& ctx);
  // Whether the core runs in the wanted mode on the engine's mixed port with TUN as wanted
  // (and, when wanted, up).
  bool routingReady(const base::Context& ctx, const RoutingOptions& wanted);
  base::Error patchRouting(const base::Context& ctx, const RoutingOptions& wanted);
  // Changes mode, TUN and system proxy, rolling the core back on failure.
  base::Error applyRouting(const base::Context& ctx, const RoutingOptions& wanted);
  // Puts the core's mode and TUN back; kills the core when that fails.
  void restoreRouting(const RoutingOptions& previous);
  bool configuredRouteReady(const base::Context& ctx);
  // Loads a refreshed subscription into the running core and re-applies the user's lines.
  base::Error reload(const base::Context& ctx, base::ByteView configuration);
  // The same for a subscription already read: its tree goes to the preparation.
  base::Error reload(const base::Context& ctx, profile::Subscription& subscription);
  // The selectable groups, sorted by name.
  base::Result<std::vector<ProxySelector>> selectors(const base::Context& ctx);
  base::Error putProxy(const base::Context& ctx, std::string_view group, std::string_view member);
  base::Error selectProxy(const base::Context& ctx, std::string_view group,
                          std::string_view member);

  // Telemetry. The reader follows the log stream until the context ends, opening it again a
  // second after each end; it never reports an error.
  void collectTelemetry(const base::Context& ctx);
  void readLogStream(const base::Context& ctx);
  // The node and rule counts of an (unprepared) subscription; a text that does not read as one
  // changes nothing.
  void recordCounts(base::ByteView subscription);
  // Counts taken before the preparation used the tree up; none changes nothing.
  void recordCounts(const std::optional<SubscriptionCounts>& counts);
  SnapshotResult snapshot(const base::Context& ctx);
  // DELETE /connections/<id>; an id that is not a UUID is refused unsent with
  // errors::invalidConnectionProfile.
  base::Error closeConnection(const base::Context& ctx, std::string_view id);
  // The core's delay test of every member of a listed group, in milliseconds by member, under
  // 9 s in all. A group the core does not list gives errors::invalidConnectionProfile.
  base::Result<std::map<std::string, std::int64_t>> testGroup(const base::Context& ctx,
                                                              std::string_view group);

  // Checks through the core's mixed port with the probe client. Each service reports its own
  // outcome, in the order of serviceTargets; every failure of the exit check is
  // errors::couldNotStartCore.
  std::array<ServiceCheck, serviceTargets.size()> checkServices(const base::Context& ctx);
  base::Result<ExitInfo> checkIP(const base::Context& ctx);

  const EnginePorts& ports() const { return ports_; }

 private:
  friend base::Result<std::shared_ptr<Engine>> startEngine(const EnginePorts&, const base::Context&,
                                                           const std::string&,
                                                           profile::Subscription&, std::string_view,
                                                           const RoutingOptions&);
  explicit Engine(const EnginePorts& ports) : ports_(ports) {}

  base::Clock& clock() const { return *ports_.clock; }
  WallTime wallNow() const;
  ServiceCheck checkService(const base::Context& ctx, const ServiceTarget& target);
  // `request` with the reply's first 2 MiB as text, for replies read without a tree.
  base::Error exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                       base::SecretBuffer* replyText, base::ByteView body = {});
  // `request` that hands the reply (status 200 or 204) to `read` while its deadline runs.
  base::Error exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                       const std::function<base::Error(net::Response&)>& read,
                       base::ByteView body = {});

  // Held across each routing change, reload, line selection, route check and stop.
  std::mutex mu;
  bool closed = false;                         // guarded by mu
  RoutingOptions routing;                      // guarded by mu
  std::map<std::string, std::string> choices;  // guarded by mu: group → member the user picked

  EnginePorts ports_;
  std::thread waiter_;
  // Runs collectTelemetry under `context`; holds no reference that keeps the engine alive.
  std::thread telemetry_;
};

// A free loopback port (platform::freeLoopbackPort).
base::Result<int> controllerPort();

// The environment the core gets: the client's, in its order, without the variables whose name,
// in upper case, begins with "CLASH_" or "MIHOMO_", ends with "_PROXY", or is "SAFE_PATHS" or
// "SKIP_SAFE_PATH_CHECK".
std::vector<std::string> coreEnvironment(std::span<const std::string> clientEnvironment);

// The subscription server's public addresses as "/32" and "/128" prefixes, in lookup order
// without repeats; empty when the link is not valid, the lookup fails or gives more than 24.
std::vector<std::string> resolveControlRoutes(platform::Resolver& resolver, base::Clock& clock,
                                              const base::Context& ctx, std::string_view link);

// The preparation options of this client.
profile::PrepareOptions windowsPrepareOptions(int controllerPort, std::string_view secret,
                                              int mixedPort, bool tunDisabled);

// The core's configuration: the preparation, with the control routes added to the TUN
// exclusion list. Fails with the preparation's error or errors::invalidConnectionProfile.
base::Result<base::SecretBuffer> prepareWindowsProfile(base::ByteView configuration,
                                                       std::span<const std::string> controlRoutes,
                                                       const profile::PrepareOptions& options);
// The same from a subscription's tree, which it uses up; the text is written once.
base::Result<base::SecretBuffer> prepareWindowsProfile(base::YamlNode subscription,
                                                       std::span<const std::string> controlRoutes,
                                                       const profile::PrepareOptions& options);

// The client options of the controller client and of the probe client.
net::ClientOptions controllerClientOptions();
net::ClientOptions routeProbeOptions(int mixedPort);
// An HTTP client whose requests go through the core's mixed port.
std::shared_ptr<net::Client> routeProbeClient(int mixedPort);

// Whether the TUN adapter the configuration names exists and is up.
bool isTunUp(platform::NetworkInterfaces& interfaces, const EngineConfig& config);

}  // namespace engine
