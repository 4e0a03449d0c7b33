// The connection supervisor: one task per connection run that owns the core. It keeps the
// server's event stream open, fetches the subscription when the server says "refresh", starts
// the core or reloads it only when the configuration really changed, publishes the routed core
// as live, and tears it down when the server disables the account, refuses access, stops
// confirming in time, or the core dies. Every change of state goes to the window as a report.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/atomic_shared.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "engine/engine.h"
#include "profile/watch.h"
#include "state/startup.h"

namespace app {

using namespace std::chrono_literals;

// A core is kept only while the server confirms it at least this often.
inline constexpr base::Duration confirmationWindow = 236s;
inline constexpr base::Duration refreshFetchTimeout = 18s;
inline constexpr base::Duration firstReconnectDelay = 2s;
inline constexpr base::Duration longestReconnectDelay = 45s;

// The client kind the subscription is fetched for.
inline constexpr std::string_view clientKind = "windows";

// What the supervisor posts to the window.
namespace status {
inline constexpr std::string_view starting = "正在启动 VPN…";
inline constexpr std::string_view connected = "VPN 已连接";
inline constexpr std::string_view streamRefused = "订阅授权暂不可用，等待服务器重新核实。";
inline constexpr std::string_view fetchRefused = "订阅已停止授权，等待服务器推送恢复。";
inline constexpr std::string_view streamBroken = "服务器推送连接中断，正在重新连接。";
inline constexpr std::string_view awaitingServer = " 等待服务器重新核实。";
inline constexpr std::string_view coreEnded = "VPN 连接已中断，等待服务器重新核实。";
inline constexpr std::string_view confirmationLate = "服务器未能及时核实订阅，VPN 已断开。";
// The node name of a disabled account when the fetch, not an event, found it disabled.
inline constexpr std::string_view disabledAccount = "⛔ 账号已停用";
}  // namespace status

// The user text for an engine or fetch error: the first known error it is or wraps decides.
std::string connectionMessage(const base::Error& err);

namespace coreErrors {
// A core (a stand-in) that does not answer a call of the window.
inline const base::Error unanswered = base::Error::make("core does not answer this call");
}  // namespace coreErrors

// A core the supervisor runs: the engine in the product, fakes in tests.
class RunningCore {
 public:
  virtual ~RunningCore() = default;
  // Closed once the core process has ended and its clean-up is done.
  virtual std::shared_ptr<engine::DoneChannel> done() = 0;
  // Ends the run and restores the machine's routing; safe to call more than once.
  virtual void stop() = 0;
  virtual base::Error reload(const base::Context& ctx, base::ByteView configuration) = 0;
  virtual bool configuredRouteReady(const base::Context& ctx) = 0;
  virtual base::Error applyRouting(const base::Context& ctx,
                                   const engine::RoutingOptions& routing) = 0;
  virtual base::Result<std::vector<engine::ProxySelector>> selectors(const base::Context& ctx) = 0;
  // The engine behind this core, or null for a stand-in.
  virtual engine::Engine* engine() { return nullptr; }

  // What the window reads from and asks of the live core (dashboard, lines, connections).
  // A core that does not answer them fails each with coreErrors::unanswered.
  virtual engine::SnapshotResult snapshot(const base::Context&) {
    return {{}, coreErrors::unanswered};
  }
  virtual std::array<engine::ServiceCheck, engine::serviceTargets.size()> checkServices(
      const base::Context&) {
    std::array<engine::ServiceCheck, engine::serviceTargets.size()> checks;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      checks[i].name = std::string(engine::serviceTargets[i].name);
    }
    return checks;
  }
  virtual base::Result<engine::ExitInfo> checkIP(const base::Context&) {
    return base::fail(coreErrors::unanswered);
  }
  virtual base::Result<std::map<std::string, std::int64_t>> testGroup(const base::Context&,
                                                                      std::string_view) {
    return base::fail(coreErrors::unanswered);
  }
  virtual base::Error closeConnection(const base::Context&, std::string_view) {
    return coreErrors::unanswered;
  }
  virtual base::Error selectProxy(const base::Context&, std::string_view, std::string_view) {
    return coreErrors::unanswered;
  }
};

// The engine as a RunningCore.
std::shared_ptr<RunningCore> engineCore(std::shared_ptr<engine::Engine> engine);

// The state that the supervisor shares with the window: `appUI` owns it.
struct ConnectionState {
  // The routed core of the run, set by the supervisor under routingMu.
  base::AtomicShared<RunningCore> live;
  // The user's routing; empty until the window sets one.
  base::AtomicShared<engine::RoutingOptions> routing;
  // The running supervisor's refresh requests (one slot): "检查更新" sends without waiting.
  base::AtomicShared<base::Channel<std::monostate>> refreshChannel;
  // Held across a start's publish, a tear-down and every routing change of the window.
  std::mutex routingMu;
  std::string dataDir;
};

// Where the supervisor's state reports go. Called from the supervisor's task; the window's side
// posts them to the window thread without waiting.
class ConnectionReports {
 public:
  virtual ~ConnectionReports() = default;
  // A status text; `groupFlag` says the report carries a fresh group list.
  virtual void postConnection(std::string text, std::vector<engine::ProxySelector> groups,
                              bool groupFlag) = 0;
  // The disabled-account notice for this node name.
  virtual void postDisabled(std::string nodeName) = 0;
};

// What a run calls out to.
struct SupervisorPorts {
  base::Clock* clock = nullptr;
  // profile::Watch.
  std::function<base::Error(const base::Context&, std::string_view link,
                            const profile::EventHandler&)>
      watch;
  // profile::Fetch.
  std::function<base::Result<base::SecretBuffer>(const base::Context&, std::string_view link,
                                                 std::string_view kind)>
      fetch;
  // engine::startEngine.
  std::function<base::Result<std::shared_ptr<RunningCore>>(
      const base::Context&, const std::string& dataDir, base::ByteView configuration,
      std::string_view link, const engine::RoutingOptions& routing)>
      startCore;
  // Test seam, empty in the product: called by the supervisor after each case it handled.
  std::function<void()> handled;
};

// The service's stream and fetch, and the engine on the given ports (the clock is theirs).
SupervisorPorts systemSupervisorPorts(const engine::EnginePorts& enginePorts);

// One item from the push reader to the supervisor.
struct pushSignal {
  profile::Event event;        // all empty for an error signal
  base::Error err;             // set when a stream ended with an error
  std::uint64_t epoch = 0;     // the gate's epoch when the signal was made
  base::TimePoint received{};  // when the event was read (zero for an error signal)
};

// The end of one stream.
struct watchResult {
  base::Error err;
  bool received = false;  // at least one event reached the handler
};

// Makes sure that a "refresh" read before a "disabled" or a refusal can never restart the core
// after it: those advance the epoch, and a refresh runs only under the epoch it was read in.
class refreshGate {
 public:
  struct Started {
    base::Context ctx;
    std::function<void()> done;
    bool ok = false;
  };

  // With advance, moves to the next epoch and cancels the refresh fetch in flight.
  std::uint64_t stamp(bool advance);
  // The refresh context (cancelled by a later advance, or by `done`) when the epoch is still
  // current; otherwise the given context, a `done` that does nothing, and false.
  Started start(const base::Context& ctx, std::uint64_t epoch);

 private:
  std::mutex mu_;
  std::uint64_t epoch_ = 0;
  base::CancelFunc cancel_;
  bool hasCancel_ = false;
};

using PushChannel = base::Channel<pushSignal>;
using SignalChannel = base::Channel<std::monostate>;

inline constexpr std::size_t pushSlots = 6;

// The push reader: keeps a stream of the link open, hands every event to the supervisor,
// reconnects with back-off (2 s doubling to 45 s after streams without events) or at once on a
// reconnect request during a pause. Returns when the context ends, after its stream task.
void receivePush(const SupervisorPorts& ports, const base::Context& ctx, std::string_view link,
                 refreshGate& gate, const std::shared_ptr<PushChannel>& push,
                 const std::shared_ptr<SignalChannel>& reconnect);

// Runs a connection until the context is cancelled. Of the options it uses the link and, while
// the window has set no routing, the routing values. Returns after its tasks have ended, with
// the core torn down.
void maintain(const SupervisorPorts& ports, ConnectionState& state, ConnectionReports& reports,
              const base::Context& ctx, const state::StartupOptions& options);

}  // namespace app
