/*
 * Keeps one VPN connection in step with the server's push stream. receivePush reads the stream and
 * queues events and errors with an epoch and, for events, their arrival time; Supervisor::run
 * takes them one at a time on the calling thread and starts, reloads or stops the core. The two
 * sides meet in the push and reconnect channels and in refreshGate, through which a "disabled"
 * event cancels a refresh the supervisor is still busy with. A running core has to be confirmed
 * again within confirmationWindow or it is torn down. Other threads reach the core through
 * ConnectionState::live.
 */
#include "app/supervisor.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "base/select.h"
#include "engine/errors.h"
#include "profile/config.h"
#include "profile/errors.h"
#include "profile/fetch.h"

namespace app {

using base::Context;
using base::Error;
using base::TimePoint;

// Turns an error into the text for the window. The rows are tried from top to bottom and the first
// match wins; an error matching none gets the general text at the end.
std::string connectionMessage(const Error& err) {
  namespace ee = engine::errors;
  struct Row {
    const Error& err;
    std::string_view text;
  };
  static const Row rows[] = {
      {ee::couldNotFetchProfile, "无法获取订阅，请检查网络和订阅状态。"},
      {ee::invalidConnectionProfile, "当前订阅无法启动，请检查配置或订阅状态。"},
      {ee::geodataUnavailable, "无法读取本机分流数据，请重新安装客户端。"},
      {ee::coreExitedDuringStartup, "VPN 内核在启动时退出。"},
      {ee::tunnelDidNotStart, "VPN 隧道未启动，请检查系统权限和网络。"},
      {ee::noVerifiedDirectRoute, "无法核对订阅服务器的直连地址，请切换到规则模式。"},
      {ee::systemProxyFailed, "无法设置系统代理，请检查 Windows 代理设置。"},
  };
  for (const Row& row : rows)
    if (base::is(err, row.err)) return std::string(row.text);
  return "无法启动 VPN 核心。";
}

namespace {

// Forwards the RunningCore interface to a shared engine, so the supervisor can be run against
// another core. The pointer from engine() is not owning and is valid only while the engine is held
// elsewhere.
class EngineCore final : public RunningCore {
 public:
  explicit EngineCore(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<engine::DoneChannel> done() override { return engine_->done; }
  void stop() override { engine_->stop(); }
  Error reload(const Context& ctx, base::ByteView configuration) override {
    return engine_->reload(ctx, configuration);
  }
  bool configuredRouteReady(const Context& ctx) override {
    return engine_->configuredRouteReady(ctx);
  }
  Error applyRouting(const Context& ctx, const engine::RoutingOptions& routing) override {
    return engine_->applyRouting(ctx, routing);
  }
  base::Result<std::vector<engine::ProxySelector>> selectors(const Context& ctx) override {
    return engine_->selectors(ctx);
  }
  engine::Engine* engine() override { return engine_.get(); }
  engine::SnapshotResult snapshot(const Context& ctx) override { return engine_->snapshot(ctx); }
  std::array<engine::ServiceCheck, engine::serviceTargets.size()> checkServices(
      const Context& ctx) override {
    return engine_->checkServices(ctx);
  }
  base::Result<engine::ExitInfo> checkIP(const Context& ctx) override {
    return engine_->checkIP(ctx);
  }
  base::Result<std::map<std::string, std::int64_t>> testGroup(const Context& ctx,
                                                              std::string_view group) override {
    return engine_->testGroup(ctx, group);
  }
  Error closeConnection(const Context& ctx, std::string_view id) override {
    return engine_->closeConnection(ctx, id);
  }
  Error selectProxy(const Context& ctx, std::string_view group, std::string_view member) override {
    return engine_->selectProxy(ctx, group, member);
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
};

}  // namespace

std::shared_ptr<RunningCore> engineCore(std::shared_ptr<engine::Engine> engine) {
  return std::make_shared<EngineCore>(std::move(engine));
}

SupervisorPorts systemSupervisorPorts(const engine::EnginePorts& enginePorts) {
  SupervisorPorts ports;
  ports.clock = enginePorts.clock;
  ports.watch = [](const Context& ctx, std::string_view link,
                   const profile::EventHandler& handler) {
    return profile::Watch(ctx, link, handler);
  };
  ports.fetch = [](const Context& ctx, std::string_view link, std::string_view kind) {
    return profile::Fetch(ctx, link, kind);
  };
  ports.startCore =
      [enginePorts](
          const Context& ctx, const std::string& dataDir, base::ByteView configuration,
          std::string_view link,
          const engine::RoutingOptions& routing) -> base::Result<std::shared_ptr<RunningCore>> {
    auto started = engine::startEngine(enginePorts, ctx, dataDir, configuration, link, routing);
    if (!started) return base::fail(started.error());
    return engineCore(std::move(*started));
  };
  return ports;
}

// Returns the epoch to put on a push. Advancing it makes pushes stamped earlier stale and cancels
// the refresh in progress: a "refresh" stamped 3 is refused by start() once a "disabled" has moved
// the epoch to 4.
std::uint64_t refreshGate::stamp(bool advance) {
  std::lock_guard lock(mu_);
  if (advance) {
    ++epoch_;
    if (hasCancel_) cancel_();
  }
  return epoch_;
}

// Compares the epoch and registers the cancel under one lock. An advance on the other thread
// therefore either comes first and is seen in the epoch, or comes later and finds the cancel to
// call. When ok is true the caller must call done.
refreshGate::Started refreshGate::start(const Context& ctx, std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (epoch != epoch_) return {ctx, [] {}, false};
  auto child = Context::withCancel(ctx);
  cancel_ = child.cancel;
  hasCancel_ = true;
  // Unregisters before cancelling, so a later stamp(true) does not call the cancel of a finished
  // refresh.
  return {child.ctx,
          [this, cancel = child.cancel] {
            {
              std::lock_guard inner(mu_);
              cancel_ = {};
              hasCancel_ = false;
            }
            cancel();
          },
          true};
}

// Keeps a stream open until ctx ends, pausing between attempts. Each round runs the stream on a
// thread of its own, so this one can also answer a reconnect request or the end of ctx.
void receivePush(const SupervisorPorts& ports, const Context& ctx, std::string_view link,
                 refreshGate& gate, const std::shared_ptr<PushChannel>& push,
                 const std::shared_ptr<SignalChannel>& reconnect) {
  base::Clock& clock = *ports.clock;
  const std::string streamLink(link);
  base::Duration delay = firstReconnectDelay;
  for (;;) {
    if (ctx.err()) return;

    auto stream = Context::withCancel(ctx);
    auto result = std::make_shared<base::Channel<watchResult>>(1);
    auto received = std::make_shared<std::atomic<bool>>(false);
    // The thread borrows locals of this function by reference, so it must be joined before they
    // go. The join below also keeps two streams from running at once.
    std::thread task(
        [&ports, &clock, &gate, &streamLink, push, result, received, streamCtx = stream.ctx] {
          Error err = ports.watch(streamCtx, streamLink, [&](const profile::Event& event) {
            received->store(true);
            // The time is taken on arrival, because the push may wait in the queue while the
            // supervisor is busy and the confirmation window counts from receipt.
            TimePoint now = clock.now();
            // Advancing here, before the event is queued, cancels a running refresh at once; the
            // supervisor would read the event only after that refresh had ended.
            std::uint64_t epoch = gate.stamp(event.Kind == "disabled");
            return !push->send(streamCtx, pushSignal{event, {}, epoch, now});
          });
          result->trySend(watchResult{std::move(err), received->load()});
        });
    // The stream task has always ended when this block is left.
    bool leave = false;
    base::select(base::onReceive(result,
                                 [&](watchResult r) {
                                   stream.cancel();
                                   // A stream that delivered at least one event starts the
                                   // back-off afresh; one that failed before its first event lets
                                   // it grow.
                                   if (r.received) delay = firstReconnectDelay;
                                   // An unauthorized end advances the epoch just as "disabled"
                                   // does. A stream that ends without an error queues nothing and
                                   // is simply reopened after the pause.
                                   if (r.err) {
                                     std::uint64_t epoch =
                                         gate.stamp(base::is(r.err, profile::errors::unauthorized));
                                     if (push->send(ctx, pushSignal{{}, r.err, epoch, {}}))
                                       leave = true;
                                   }
                                 }),
                 base::onReceive(reconnect,
                                 [&](std::monostate) {
                                   // Cancels first and then waits for the result, which the stream
                                   // thread sends as its last step; this keeps the following join
                                   // short.
                                   stream.cancel();
                                   (void)result->receive(Context::background());
                                 }),
                 base::onDone(ctx, [&] {
                   stream.cancel();
                   (void)result->receive(Context::background());
                   leave = true;
                 }));
    task.join();
    if (leave) return;

    // The present delay is waited out before it doubles, so failures in a row pause for d, 2d, 4d
    // and so on up to longestReconnectDelay. A reconnect request cuts the pause short and returns
    // to the first delay.
    base::Timer pause = clock.newTimer(delay);
    base::select(base::onDone(ctx, [&] { leave = true; }),
                 base::onReceive(reconnect, [&](std::monostate) { delay = firstReconnectDelay; }),
                 base::onReceive(pause.channel(), [&](TimePoint) {
                   delay = std::min(delay * 2, longestReconnectDelay);
                 }));
    pause.stop();
    if (leave) return;
  }
}

namespace {

// The run state of one connection, held by the supervisor task alone.
class Supervisor {
 public:
  Supervisor(const SupervisorPorts& ports, ConnectionState& state, ConnectionReports& reports,
             const state::StartupOptions& options)
      : ports_(ports), clock_(*ports.clock), state_(state), reports_(reports), options_(options) {
    // Used while no routing has been stored in the shared state; an empty mode becomes the rule
    // mode.
    fallback_ =
        engine::RoutingOptions{options.mode.empty() ? std::string(engine::modeRule) : options.mode,
                               options.systemProxy, options.tunDisabled};
  }

  // Runs until parent ends and returns only after the core is stopped and the reader thread has
  // been joined.
  void run(const Context& parent) {
    auto run = Context::withCancel(parent);
    run_ = run.ctx;
    auto refresh = std::make_shared<SignalChannel>(1);
    state_.refreshChannel.store(refresh);
    // Created and stopped at once, so that armWatchdog has a timer to reset while nothing is due
    // yet.
    watchdog_ = clock_.newTimer(confirmationWindow);
    watchdog_.stop();

    auto push = std::make_shared<PushChannel>(pushSlots);
    reconnect_ = std::make_shared<SignalChannel>(1);
    std::thread reader([this, push, ctx = run.ctx] {
      receivePush(ports_, ctx, options_.link, gate_, push, reconnect_);
    });

    while (!run_.err()) {
      // Both channels are chosen anew in each round. The timer's channel is offered only while a
      // confirmation is due, so a tick from a stopped timer is not taken for an expiry.
      std::shared_ptr<engine::DoneChannel> coreEnd = coreDone_;
      std::shared_ptr<base::Channel<TimePoint>> watchdog =
          watchdogActive_ ? watchdog_.channel() : nullptr;
      base::select(base::onReceive(push, [&](pushSignal s) { handle(s); }),
                   base::onReceive(coreEnd,
                                   [&] {
                                     tearDown();
                                     post(status::coreEnded);
                                     // trySend does not block the supervisor; the channel has one
                                     // slot, and one waiting request is enough.
                                     reconnect_->trySend({});
                                   }),
                   base::onReceive(watchdog,
                                   [&](TimePoint) {
                                     tearDown();
                                     post(status::confirmationLate);
                                     reconnect_->trySend({});
                                   }),
                   base::onReceive(refresh,
                                   [&](std::monostate) {
                                     reconnect_->trySend({});
                                     // Remembers the request, so that the next "refresh" fetches
                                     // again even if its revision is the confirmed one.
                                     pendingRefresh_ = true;
                                   }),
                   base::onDone(run_, [] {}));
      if (ports_.handled) ports_.handled();
    }

    tearDown();
    watchdog_.stop();
    // Clears the shared channel only if it is still this run's, leaving one stored by a later run
    // in place.
    state_.refreshChannel.compareExchange(refresh, nullptr);
    // Must precede the join: the reader may be blocked sending to a full push channel that nobody
    // empties any more, and only the cancel releases it.
    run.cancel();
    reader.join();
  }

 private:
  void post(std::string_view text) { reports_.postConnection(std::string(text), {}, false); }

  void armWatchdog(TimePoint from) {
    // Counts from the receipt of the push, not from now: a push handled 2 s after it arrived
    // leaves the window less 2 s.
    confirmationDeadline_ = base::addSaturated(from, confirmationWindow);
    watchdog_.reset(confirmationDeadline_ - clock_.now());
    watchdogActive_ = true;
  }

  // Stops the core and forgets what was confirmed about it. Without a core only the watchdog and
  // the recorded values are cleared, so repeated calls do no harm. disabledName_ is kept, because
  // it outlives the core.
  void tearDown() {
    watchdog_.stop();
    watchdogActive_ = false;
    coreDone_ = nullptr;
    if (core_) {
      // live is emptied before the stop and under the same lock as the routing change in
      // refreshWith, so a holder of routingMu does not see a stopped core as live.
      std::lock_guard lock(state_.routingMu);
      state_.live.store(nullptr);
      core_->stop();
    }
    core_ = nullptr;
    confirmedRevision_.clear();
    runningFingerprint_.clear();
  }

  engine::RoutingOptions currentRouting() const {
    std::shared_ptr<engine::RoutingOptions> routing = state_.routing.load();
    return routing ? *routing : fallback_;
  }

  // Decides what a push means for the core. A disabled account or a refused stream ends it, while
  // a merely broken stream leaves it running until its watchdog expires.
  void handle(const pushSignal& s) {
    const bool disabled = s.event.Kind == "disabled";
    if (disabled || base::is(s.err, profile::errors::unauthorized)) {
      tearDown();
      if (disabled) {
        disabledName_ = s.event.DisabledNodeName();
        reports_.postDisabled(disabledName_);
      } else if (disabledName_.empty()) {
        // While disabledName_ is set, the window keeps the disabled notice and later refusals do
        // not overwrite it.
        post(status::streamRefused);
      }
      return;
    }
    if (s.err) {
      if (!core_ && disabledName_.empty()) post(status::streamBroken);
      return;
    }
    const bool isRefresh = s.event.Kind == "refresh";
    // A push carrying the confirmed revision counts as confirmation and extends the watchdog
    // without a fetch, unless the user's request is pending and this is a "refresh". With another
    // revision, only a "refresh" goes on.
    if (core_ && s.event.Revision == confirmedRevision_) {
      if (!(pendingRefresh_ && isRefresh)) {
        armWatchdog(s.received);
        return;
      }
    }
    if (!isRefresh) return;
    refreshWith(s);
  }

  // Fetches the profile and brings the core in line with it, on the supervisor thread. Steps after
  // a failure are skipped through err, so the wipe and gate.done() are reached on each path past
  // the gate.
  void refreshWith(const pushSignal& s) {
    refreshGate::Started gate = gate_.start(run_, s.epoch);
    if (!gate.ok) return;
    const Context& refreshCtx = gate.ctx;

    TimePoint deadline = base::addSaturated(clock_.now(), refreshFetchTimeout);
    // The watchdog is not served during this call, so the fetch itself must end by the
    // confirmation deadline. With 10 s left to confirm and a longer fetch timeout, the fetch gets
    // 10 s.
    if (core_ && confirmationDeadline_ < deadline) deadline = confirmationDeadline_;
    auto limited = Context::withDeadline(refreshCtx, clock_, deadline);

    Error err;
    base::SecretBuffer bytes;
    std::string fingerprint;
    if (auto fetched = ports_.fetch(limited.ctx, options_.link, clientKind)) {
      bytes = std::move(*fetched);
      if (auto fp = profile::Fingerprint(bytes.bytes()))
        fingerprint = std::move(*fp);
      else
        err = fp.error();
    } else if (base::is(fetched.error(), profile::errors::accountDisabled) ||
               base::is(fetched.error(), profile::errors::unauthorized)) {
      err = fetched.error();
    } else {
      // Other fetch errors are reduced to one that connectionMessage has a text for. The two kept
      // above are needed as they are for the branches at the end.
      err = engine::errors::couldNotFetchProfile;
    }

    // An unchanged fingerprint skips the reload, so a new revision with the same content leaves
    // the running configuration alone.
    if (!err && core_ && fingerprint != runningFingerprint_) {
      // After a failed reload whose route is gone, a fresh core is started below. If the old
      // configuration still routes, the refresh has failed: the new fingerprint is not the one
      // running, so it is not recorded and the server's next "refresh" reloads again.
      if (Error reloaded = core_->reload(limited.ctx, bytes.bytes())) {
        if (!core_->configuredRouteReady(limited.ctx))
          tearDown();
        else
          err = reloaded;
      }
    }
    // The fetch deadline covers fetch and reload only; starting a core below is bound by
    // refreshCtx alone.
    limited.cancel();

    if (!err && !core_ && !refreshCtx.err()) {
      if (disabledName_.empty()) reports_.postConnection(std::string(status::starting), {}, true);
      auto started = ports_.startCore(refreshCtx, state_.dataDir, bytes.bytes(), options_.link,
                                      currentRouting());
      if (started)
        core_ = std::move(*started);
      else
        err = started.error();
    }

    if (!err && core_ && !refreshCtx.err()) {
      Error routed;
      {
        // The routing is read, applied and the core published under one lock. A change made under
        // routingMu is then either read here or finds the core already live.
        std::lock_guard lock(state_.routingMu);
        routed = core_->applyRouting(refreshCtx, currentRouting());
        if (!routed && !refreshCtx.err()) state_.live.store(core_);
      }
      if (routed) {
        // Called after the lock is released, because tearDown takes routingMu itself.
        tearDown();
        err = routed;
      }
    }

    bytes.wipe();
    // Has to be read before gate.done(), which cancels refreshCtx and would make each refresh look
    // ended.
    const bool ended = static_cast<bool>(refreshCtx.err());
    gate.done();

    if (ended) {
      // Cancelled from the reader's side or by the end of the run. No status is posted here; after
      // a "disabled" push, handle() reports it when that push is taken from the queue.
      tearDown();
      pendingRefresh_ = false;
      return;
    }
    pendingRefresh_ = false;
    if (base::is(err, profile::errors::accountDisabled)) {
      tearDown();
      reports_.postDisabled(std::string(status::disabledAccount));
      disabledName_ = status::disabledAccount;
      return;
    }
    if (base::is(err, profile::errors::unauthorized)) {
      tearDown();
      if (disabledName_.empty()) post(status::fetchRefused);
      return;
    }
    if (err) {
      // With the old core still running the failure stays silent, and so it does behind a disabled
      // notice.
      if (!core_ && disabledName_.empty())
        post(connectionMessage(err) + std::string(status::awaitingServer));
      reconnect_->trySend({});
      return;
    }
    // Recorded only after the routing was applied, so a failed refresh does not pass for a
    // confirmed one.
    confirmedRevision_ = s.event.Revision;
    runningFingerprint_ = std::move(fingerprint);
    coreDone_ = core_->done();
    armWatchdog(s.received);
    std::vector<engine::ProxySelector> groups;
    // Uses run_ because refreshCtx is already cancelled. If the groups cannot be read, the
    // connection is still reported, with an empty list.
    if (auto read = core_->selectors(run_)) groups = std::move(*read);
    reports_.postConnection(std::string(status::connected), std::move(groups), true);
    disabledName_.clear();
  }

  const SupervisorPorts& ports_;
  base::Clock& clock_;
  ConnectionState& state_;
  ConnectionReports& reports_;
  // Held by reference like the ports and the state, so the caller of maintain keeps them alive
  // until it returns.
  const state::StartupOptions& options_;
  engine::RoutingOptions fallback_;

  Context run_;
  refreshGate gate_;
  std::shared_ptr<SignalChannel> reconnect_;
  base::Timer watchdog_;
  bool watchdogActive_ = false;
  TimePoint confirmationDeadline_{};

  std::shared_ptr<RunningCore> core_;
  // Revision and fingerprint describe the running core and are emptied with it. The first
  // recognises confirmations, the second tells whether a reload is needed.
  std::string confirmedRevision_;
  std::string runningFingerprint_;
  std::shared_ptr<engine::DoneChannel> coreDone_;
  // Not empty from a disabled notice until the next successful connection; meanwhile it holds back
  // the other status texts.
  std::string disabledName_;
  bool pendingRefresh_ = false;
};

}  // namespace

// Blocks the calling thread until ctx ends.
void maintain(const SupervisorPorts& ports, ConnectionState& state, ConnectionReports& reports,
              const Context& ctx, const state::StartupOptions& options) {
  Supervisor(ports, state, reports, options).run(ctx);
}

}  // namespace app
