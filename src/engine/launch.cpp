// Core process launch and shutdown.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/crypto.h"
#include "base/ip.h"
#include "base/select.h"
#include "base/text.h"
#include "base/url.h"
#include "base/yaml.h"
#include "engine/engine.h"
#include "platform/files.h"
#include "profile/errors.h"
#include "profile/link.h"
#include "state/runtime.h"
#include "state/system_proxy.h"

namespace engine {

namespace {

using base::Error;
using base::fail;

// Counted in raw bytes; the hexadecimal text made from them is twice as long, 64 characters.
constexpr std::size_t secretBytes = 32;

// 32 random bytes as 64 lower-case hexadecimal digits, high half first.
base::Result<base::SecretBuffer> newControllerSecret() {
  // Both the raw bytes and the text live in SecretBuffers, so no ordinary string holds the secret
  // here. A failure of the random source is passed on and no weaker secret is made up in its
  // place.
  base::SecretBuffer raw(secretBytes);
  if (Error e = base::randomBytes(raw.bytes())) return fail(e);
  static constexpr char digits[] = "0123456789abcdef";
  base::SecretBuffer text;
  text.reserve(secretBytes * 2);
  // Each byte gives two digits, the upper four bits first: 0xA7 becomes "a7", and 0x05 becomes
  // "05" with its leading zero, so the length never varies.
  for (std::uint8_t b : raw) {
    text.append(static_cast<std::uint8_t>(digits[b >> 4]));
    text.append(static_cast<std::uint8_t>(digits[b & 0xF]));
  }
  raw.wipe();
  return text;
}

// Decides by the part before "=" alone, compared in upper case because Windows variable names
// ignore case. "https_proxy=..." is dropped through the "_PROXY" ending, while "Path=..." is kept.
// Inherited settings of these names could otherwise change how the core runs beside the
// configuration it is given.
bool keptForCore(std::string_view entry) {
  const std::string name = base::toUpperAscii(base::cut(entry, "=").before);
  return !(name.starts_with("CLASH_") || name.starts_with("MIHOMO_") || name.ends_with("_PROXY") ||
           name == "SAFE_PATHS" || name == "SKIP_SAFE_PATH_CHECK");
}

// An injected factory wins; without one the client comes from the net library. Both the controller
// client and the route probe of an engine are made through here.
std::shared_ptr<net::Client> makeClient(const EnginePorts& ports,
                                        const net::ClientOptions& options) {
  return ports.newHttpClient ? ports.newHttpClient(options) : net::newClient(options);
}

}  // namespace

// An empty mode means rule mode. The result may point into `routing.mode`, so it must not outlive
// `routing`; startEngine copies it into a string at once.
std::string_view effectiveMode(const RoutingOptions& routing) {
  return routing.mode.empty() ? modeRule : std::string_view(routing.mode);
}

// Leaves freePort, newHttpClient and wallNow unset, which is allowed: startEngine, makeClient and
// Engine::wallNow each fall back to the system's own means. The pointers set here are required,
// and startEngine refuses to run without them.
EnginePorts systemEnginePorts() {
  EnginePorts ports;
  ports.os = platform::systemPorts();
  ports.processes = &platform::systemCoreProcesses();
  ports.resolver = &platform::systemResolver();
  ports.interfaces = &platform::systemNetworkInterfaces();
  ports.clock = &base::realClock();
  return ports;
}

base::Result<int> controllerPort() {
  return platform::freeLoopbackPort();
}

// Filters the client's own environment for the child process and keeps the order of the remaining
// entries.
std::vector<std::string> coreEnvironment(std::span<const std::string> clientEnvironment) {
  std::vector<std::string> out;
  for (const std::string& entry : clientEnvironment)
    if (keptForCore(entry)) out.push_back(entry);
  return out;
}

// Turns the subscription server's host into single-address prefixes that can be excluded from the
// tunnel. Every failure gives an empty list and no error: a link that does not parse, a failed or
// late lookup, or too many addresses. The caller decides whether an empty list is fatal.
std::vector<std::string> resolveControlRoutes(platform::Resolver& resolver, base::Clock& clock,
                                              const base::Context& ctx, std::string_view link) {
  auto url = profile::parseURL(link);
  if (!url) return {};
  const std::string host = url->hostname();
  auto lookup = base::Context::withTimeout(ctx, clock, controlRouteLookupTimeout);
  auto addresses = resolver.lookupHost(lookup.ctx, host);
  lookup.cancel();
  // A reply above the limit is refused as a whole and not cut short, since a partial list would
  // leave some of the server's addresses inside the tunnel.
  if (!addresses || addresses->size() > maxControlRouteAddresses) return {};
  std::vector<std::string> routes;
  for (const base::IpAddr& found : *addresses) {
    const base::IpAddr addr = found.unmap();
    // Private, zoned and other addresses that are not global unicast get no route; they are
    // skipped singly and the rest of the reply still counts.
    if (!addr.isGlobalUnicast() || addr.isPrivate() || !addr.zone().empty()) continue;
    // The full bit length makes a prefix of exactly one host: /32 for IPv4, /128 for IPv6.
    auto prefix = addr.prefix(addr.bitLen());
    if (!prefix) continue;
    std::string text = prefix->toString();
    if (std::find(routes.begin(), routes.end(), text) == routes.end())
      routes.push_back(std::move(text));
  }
  return routes;
}

profile::PrepareOptions windowsPrepareOptions(int controllerPort, std::string_view secret,
                                              int mixedPort, bool tunDisabled) {
  profile::PrepareOptions options;
  options.Platform = "windows";
  options.FileDescriptor = 0;
  options.ControllerPort = controllerPort;
  options.Secret = secret;
  options.MixedPort = mixedPort;
  options.TunDisabled = tunDisabled;
  options.CoreLog = true;
  return options;
}

base::Result<base::SecretBuffer> prepareWindowsProfile(base::ByteView configuration,
                                                       std::span<const std::string> controlRoutes,
                                                       const profile::PrepareOptions& options) {
  // The platform is checked before the parse, so an unknown one is reported as invalid parameters
  // even when the configuration is broken too.
  if (!profile::clientClass(options.Platform)) return fail(profile::errors::invalidParameters);
  auto tree = profile::parse(configuration);
  if (!tree) return fail(tree.error());
  return prepareWindowsProfile(std::move(*tree), controlRoutes, options);
}

base::Result<base::SecretBuffer> prepareWindowsProfile(base::YamlNode subscription,
                                                       std::span<const std::string> controlRoutes,
                                                       const profile::PrepareOptions& options) {
  // Without routes there is nothing to merge, so the profile module prepares and writes the text
  // in one go. With routes the tree is needed between those two steps, as the exclusions must be
  // in it before it is written.
  if (controlRoutes.empty()) return profile::Prepare(std::move(subscription), options);
  auto tree = profile::prepareTree(std::move(subscription), options);
  if (!tree) return fail(tree.error());
  base::YamlNode* tun = tree->find("tun");
  // The exclusions belong under `tun`. A prepared tree without that map is an error here; the map
  // is not created.
  if (!tun || !tun->isMap()) return fail(errors::invalidConnectionProfile);
  // Starts from the subscription's own exclusions if they form a list. A missing value or one of
  // another kind is replaced by the control routes alone.
  base::YamlNode excluded = base::YamlNode::sequence();
  if (base::YamlNode* current = tun->find("route-exclude-address");
      current && current->isSequence())
    excluded = std::move(*current);
  for (const std::string& route : controlRoutes) {
    bool present = false;
    for (const base::YamlNode& item : excluded.items()) present = present || item.isString(route);
    if (!present) excluded.push(base::YamlNode::string(route));
  }
  // The list was moved out of the tree above, so it has to be set again even if no route was
  // added.
  tun->set("route-exclude-address", std::move(excluded));
  auto out = base::writeYamlSecret(*tree);
  if (!out) return fail(profile::errors::incompleteConfiguration);
  return std::move(*out);
}

net::ClientOptions controllerClientOptions() {
  net::ClientOptions options;
  // The controller listens on loopback. Requests to it must not go through a proxy, least of all
  // the core's own port, which the engine can set as the Windows proxy.
  options.proxy = net::ProxyMode::none;
  options.keepAlive = false;
  options.http2 = false;
  // GET /connections of a busy core runs to megabytes.
  options.receiveBuffer = 256 * 1024;
  return options;
}

net::ClientOptions routeProbeOptions(int mixedPort) {
  net::ClientOptions options;
  char proxy[40];
  std::snprintf(proxy, sizeof proxy, "http://127.0.0.1:%d", mixedPort);
  options.proxy = net::ProxyMode::fixed;
  options.proxyUrl = proxy;
  // The limits of the single phases add up to 16 seconds, but the overall limit ends a probe after
  // 9. A slow connect therefore shortens what is left for the later phases.
  options.connectLimit = 4s;
  options.tlsHandshakeLimit = 6s;
  options.responseHeaderLimit = 6s;
  options.overallLimit = 9s;
  // Without kept connections each probe opens a new one through the mixed port, so an old
  // connection cannot answer for a route that has since changed.
  options.keepAlive = false;
  return options;
}

std::shared_ptr<net::Client> routeProbeClient(int mixedPort) {
  return net::newClient(routeProbeOptions(mixedPort));
}

base::Result<std::shared_ptr<Engine>> startEngine(
    const EnginePorts& ports, const base::Context& ctx, const std::string& dataDir,
    base::ByteView configuration, std::string_view link, const RoutingOptions& routing) {
  // Works on a private copy of the bytes, wiped after the start whether it succeeded or failed.
  // The caller's buffer is left alone.
  profile::Subscription subscription(base::SecretBuffer::copyOf(configuration));
  auto started = startEngine(ports, ctx, dataDir, subscription, link, routing);
  subscription.wipe();
  return started;
}

// Every failure returns no engine and removes what the earlier steps made. The prepared
// configuration is a SecretBuffer, zeroed on every return.
base::Result<std::shared_ptr<Engine>> startEngine(
    const EnginePorts& ports, const base::Context& ctx, const std::string& dataDir,
    profile::Subscription& subscription, std::string_view link, const RoutingOptions& routing) {
  if (!ports.os.files || !ports.processes || !ports.resolver || !ports.interfaces || !ports.clock)
    return fail(errors::couldNotStartCore);
  platform::Files& files = *ports.os.files;
  auto pickPort = [&]() { return ports.freePort ? ports.freePort() : controllerPort(); };

  // Two loopback ports, a fresh secret, the mode.
  auto port = pickPort();
  if (!port) return fail(errors::couldNotStartCore);
  auto secret = newControllerSecret();
  if (!secret) return fail(errors::couldNotStartCore);
  const std::string mode(effectiveMode(routing));
  auto mixedPort = pickPort();
  // The first port is not held while the second is picked, so the same number can come back. The
  // core could not serve both listeners on it, so the start fails.
  if (!mixedPort || *mixedPort == *port) return fail(errors::couldNotStartCore);

  // The subscription server stays outside the tunnel; global mode with TUN needs that.
  std::vector<std::string> routes = resolveControlRoutes(*ports.resolver, *ports.clock, ctx, link);
  if (mode == modeGlobal && !routing.tunDisabled && routes.empty())
    return fail(errors::noVerifiedDirectRoute);

  // The core's configuration, from the subscription's one tree; the counts first, since the
  // preparation uses the tree up.
  auto tree = subscription.takeTree();
  if (!tree) return fail(errors::invalidConnectionProfile);
  auto counts = subscriptionCounts(*tree);
  auto prepared = prepareWindowsProfile(
      std::move(*tree), routes,
      windowsPrepareOptions(*port, secret->view(), *mixedPort, routing.tunDisabled));
  if (!prepared) return fail(errors::invalidConnectionProfile);
  // Last look at the caller's context before anything exists on disk; a start cancelled by now has
  // nothing to remove.
  if (Error e = ctx.err()) return fail(e);

  // A fresh runtime directory with the geodata installed beside the executable.
  if (!ports.os.system) return fail(errors::couldNotStartCore);
  auto executable = ports.os.system->executablePath();
  if (!executable) return fail(errors::couldNotStartCore);
  // The geodata and the core program are both found relative to the client's executable, so the
  // current directory has no influence.
  const std::string installDir = platform::parentPath(*executable);
  auto runtime = state::newRuntime(files, dataDir);
  if (!runtime) return fail(errors::couldNotStartCore);
  if (Error e =
          state::seedGeodata(files, platform::joinPath(installDir, geodataFolder), *runtime)) {
    files.removeAll(*runtime);
    return fail(errors::geodataUnavailable);
  }

  // The job, then the core, started suspended so that it never runs outside the job:
  // assigned, and only then resumed. Its input is the prepared configuration.
  auto job = ports.processes->newProcessJob();
  if (!job) {
    files.removeAll(*runtime);
    return fail(errors::couldNotStartCore);
  }
  platform::CoreLaunch launch;
  launch.program = platform::joinPath(installDir, coreProgram);
  // The configuration contains the controller secret. It reaches the core through its input, so it
  // appears neither in the arguments nor as a file in the runtime directory.
  launch.args = {"-d", *runtime, "-f", "-"};
  launch.workingDirectory = *runtime;
  launch.environment = coreEnvironment(ports.processes->environment());
  launch.input = *prepared;
  auto process = ports.processes->start(launch);
  prepared->wipe();  // the port holds its own copy until the core has read it
  if (!process) {
    job->reset();
    files.removeAll(*runtime);
    return fail(errors::couldNotStartCore);
  }
  // `assigned` carries the first error of the two steps: resume is tried only if the assignment
  // worked, and either failure ends in the same cleanup below.
  Error assigned = ports.processes->assignProcessJob(**job, (*process)->id());
  if (!assigned) assigned = (*process)->resume();
  // The process is waited for after the kill because Windows does not delete files a running
  // process still has open; only then is the directory removed.
  if (assigned) {
    (*process)->kill();
    (*process)->wait();
    job->reset();
    files.removeAll(*runtime);
    return fail(errors::couldNotStartCore);
  }

  // The record. Its own context lives below the background, not below the start's.
  std::shared_ptr<Engine> engine(new Engine(ports));
  engine->process = std::move(*process);
  engine->client = makeClient(ports, controllerClientOptions());
  engine->probe = makeClient(ports, routeProbeOptions(*mixedPort));
  char baseUrl[40];
  std::snprintf(baseUrl, sizeof baseUrl, "http://127.0.0.1:%d", *port);
  engine->base = baseUrl;
  engine->secret = std::move(*secret);
  engine->port = *port;
  engine->mixedPort = *mixedPort;
  // This is the data directory, not the runtime directory. The saved system proxy state is looked
  // up under it.
  engine->root = dataDir;
  // The waiter sends nothing on this channel; closing it is the signal, and a close is seen by any
  // number of receivers.
  engine->done = base::makeChannel<std::monostate>(1);
  engine->started = ports.clock->now();
  auto own = base::Context::withCancel(base::Context::background());
  engine->context = own.ctx;
  engine->cancel = own.cancel;
  // Records the state before any routing is applied: rule mode and no system proxy. The requested
  // mode and proxy come in through applyRouting once the core is ready.
  engine->routing = RoutingOptions{std::string(modeRule), false, routing.tunDisabled};
  engine->controlRoutes = std::move(routes);

  // The process waiter owns the job and the runtime directory.
  try {
    // The thread captures what it needs and no engine pointer. `files` is held by reference, so
    // that port must outlive the engine. The order matters: the context ends first so that work on
    // the dead core stops, and `done` closes last, so whoever has waited for it finds the job
    // released and the directory removed.
    engine->waiter_ =
        std::thread([process = engine->process, cancel = own.cancel, job = std::move(*job),
                     dir = *runtime, &files, done = engine->done]() mutable {
          process->wait();
          cancel();
          job.reset();
          files.removeAll(dir);
          done->close();
        });
  } catch (const std::system_error&) {
    engine->process->kill();
    engine->process->wait();
    files.removeAll(*runtime);
    // Marked closed so that the destructor's call of stop returns at once; the process has already
    // been dealt with here, and no waiter exists to close `done`.
    engine->closed = true;
    engine->done->close();
    return fail(errors::couldNotStartCore);
  }

  // Ready, then routed as asked.
  if (Error e = engine->waitForReady(ctx)) {
    engine->stop();
    return fail(e);
  }
  if (Error e = engine->applyRouting(
          ctx, RoutingOptions{mode, routing.systemProxy, routing.tunDisabled})) {
    engine->stop();
    return fail(e);
  }
  // The counts of the unprepared subscription, then the log reader under the engine's own
  // context. The reader holds a plain pointer: the destructor joins it after `stop` has ended
  // that context, so the engine outlives it and is never released on its thread.
  engine->recordCounts(counts);
  try {
    Engine* self = engine.get();
    engine->telemetry_ =
        std::thread([self, ctx = engine->context] { self->collectTelemetry(ctx); });
  } catch (const std::system_error&) {
    engine->stop();
    return fail(errors::couldNotStartCore);
  }
  return engine;
}

// stop does nothing if it ran before, but the joins are needed either way: destroying a joinable
// std::thread ends the program. A start that failed early may have left either thread unstarted,
// hence the checks.
Engine::~Engine() {
  stop();
  if (telemetry_.joinable()) telemetry_.join();
  if (waiter_.joinable()) waiter_.join();
}

RoutingOptions Engine::currentRouting() {
  // Returns a copy taken under `mu`, so the caller can use it without the lock while another
  // thread changes the routing.
  std::lock_guard lock(mu);
  return routing;
}

std::map<std::string, std::string> Engine::currentChoices() {
  std::lock_guard lock(mu);
  return choices;
}

// Waits for whichever comes first: the core's exit, the time limit or the next tick. Only a tick
// leads to a probe of the core. As the limit derives from `ctx`, a cancelled caller gets the same
// error as a timeout.
base::Error Engine::waitForReady(const base::Context& ctx) {
  auto limit = base::Context::withTimeout(ctx, clock(), readinessTimeout);
  base::Ticker ticker = clock().newTicker(readinessInterval);
  for (;;) {
    bool ended = false, exited = false;
    base::select(base::onReceive(done, [&] { exited = true; }),
                 base::onDone(limit.ctx, [&] { ended = true; }),
                 base::onReceive(ticker.channel(), [](base::TimePoint) {}));
    if (exited) break;
    if (ended) {
      limit.cancel();
      return errors::tunnelDidNotStart;
    }
    if (routingReady(limit.ctx, currentRouting())) {
      limit.cancel();
      return {};
    }
  }
  limit.cancel();
  return errors::coreExitedDuringStartup;
}

// Can be called repeatedly and from several threads. `mu` is held to the end, so a second caller
// returns only after the first has finished the shutdown.
void Engine::stop() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  // Ends the engine's own context, and with it the log reader.
  cancel();
  // Whatever the routing, Windows gets its own proxy setting back; a failure is not the
  // caller's to handle here (start-up recovery tries again next time).
  (void)state::recoverSystemProxy(ports_.os, root);
  // With the core already gone there is nobody to ask and nothing to kill. The proxy setting has
  // been restored above even in that case.
  if (done->closed()) return;
  // The engine's context was cancelled above, so this last request needs a new one; its timeout
  // keeps an unresponsive core from holding up the shutdown.
  auto last = base::Context::withTimeout(base::Context::background(), clock(), cleanupTimeout);
  (void)request(last.ctx, "PATCH", "/configs", nullptr, R"({"tun":{"enable":false}})");
  last.cancel();
  process->kill();
  // Returns only when the waiter has closed `done`, that is after the process has ended and the
  // runtime directory has been dealt with.
  while (done->receive(base::Context::background())) {
  }
}

}  // namespace engine
