// Stand-ins for what a connection run calls out to: a push service whose streams the test
// drives event by event, a subscription fetch, cores that record what was done to them, and a
// recorder of the window reports. All waits of the fakes run on the manual clock or end with the
// context; the test's own waits are bounded so a fault fails instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/supervisor.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/select.h"
#include "profile/errors.h"
#include "profile/watch.h"

namespace supervisortest {

using namespace std::chrono_literals;
using base::Error;
using base::TimePoint;

inline constexpr const char* testLink = "https://sub1.ferrowind.example:31877/sub/tok";
// How long a test waits for the tasks it drives before it fails.
inline constexpr auto syncLimit = std::chrono::seconds(20);

// Waits on a condition variable for a predicate, bounded by syncLimit.
class Monitor {
 public:
  template <class F>
  bool waitFor(F predicate) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, syncLimit, predicate);
  }
  void notify() { cv.notify_all(); }
  std::mutex mu;
  std::condition_variable cv;
};

// One stream the client opened.
struct Stream {
  // An event to hand over, or the end of the stream with an error.
  using Action = std::variant<profile::Event, Error>;
  std::shared_ptr<base::Channel<Action>> actions = std::make_shared<base::Channel<Action>>(64);
  TimePoint opened{};
  bool ended = false;    // watch has returned
  bool stopped = false;  // the handler asked to stop
};

class FakeService {
 public:
  explicit FakeService(base::ManualClock& clock) : clock_(clock) {}

  // Every new stream is refused with this error at once, while set.
  void refuseWith(Error err) {
    std::lock_guard lock(m.mu);
    refusal_ = std::move(err);
  }
  // New streams are cut after 75 s without an event, as the real stream is.
  void cutIdleStreams(bool on) {
    std::lock_guard lock(m.mu);
    idleCut_ = on;
  }
  // A new stream first gets these events.
  void openWith(std::vector<profile::Event> events) {
    std::lock_guard lock(m.mu);
    openEvents_ = std::move(events);
  }

  Error watch(const base::Context& ctx, std::string_view, const profile::EventHandler& handler) {
    std::shared_ptr<Stream> stream = std::make_shared<Stream>();
    Error refusal;
    bool idleCut;
    {
      std::lock_guard lock(m.mu);
      stream->opened = clock_.now();
      streams_.push_back(stream);
      refusal = refusal_;
      idleCut = idleCut_;
      for (const profile::Event& e : openEvents_) stream->actions->trySend(e);
    }
    m.notify();
    Error result = run(ctx, *stream, handler, refusal, idleCut);
    {
      std::lock_guard lock(m.mu);
      stream->ended = true;
    }
    m.notify();
    return result;
  }

  // Hands an event to the newest stream.
  void send(profile::Event event) { newest()->actions->trySend(std::move(event)); }
  // Ends the newest stream with an error.
  void breakStream(Error err = profile::errors::unreachable) {
    newest()->actions->trySend(std::move(err));
  }

  bool waitStreams(std::size_t n) {
    return m.waitFor([&] { return streams_.size() >= n; });
  }
  // Waits until the first n streams have ended.
  bool waitEnded(std::size_t n) {
    return m.waitFor([&] {
      if (streams_.size() < n) return false;
      for (std::size_t i = 0; i < n; ++i)
        if (!streams_[i]->ended) return false;
      return true;
    });
  }
  bool allEnded() {
    std::lock_guard lock(m.mu);
    for (auto& s : streams_)
      if (!s->ended) return false;
    return true;
  }
  std::size_t opened() {
    std::lock_guard lock(m.mu);
    return streams_.size();
  }
  std::vector<TimePoint> openTimes() {
    std::lock_guard lock(m.mu);
    std::vector<TimePoint> times;
    for (auto& s : streams_) times.push_back(s->opened);
    return times;
  }

  Monitor m;

 private:
  std::shared_ptr<Stream> newest() {
    std::lock_guard lock(m.mu);
    EXPECT_FALSE(streams_.empty()) << "no stream is open";
    return streams_.empty() ? std::make_shared<Stream>() : streams_.back();
  }

  Error run(const base::Context& ctx, Stream& stream, const profile::EventHandler& handler,
            const Error& refusal, bool idleCut) {
    if (refusal) return refusal;
    base::Timer idle;
    if (idleCut) idle = clock_.newTimer(profile::watchIdleLimit);
    for (;;) {
      std::optional<Error> end;
      base::select(
          base::onReceive(stream.actions,
                          [&](Stream::Action action) {
                            if (auto* err = std::get_if<Error>(&action)) {
                              end = *err;
                              return;
                            }
                            if (!handler(std::get<profile::Event>(action))) {
                              stream.stopped = true;
                              end = Error();
                              return;
                            }
                            if (idleCut) idle.reset(profile::watchIdleLimit);
                          }),
          base::onReceive(idle.channel(), [&](TimePoint) { end = profile::errors::unreachable; }),
          base::onDone(ctx, [&] { end = profile::errors::unreachable; }));
      if (end) return *end;
    }
  }

  base::ManualClock& clock_;
  std::vector<std::shared_ptr<Stream>> streams_;
  Error refusal_;
  bool idleCut_ = false;
  std::vector<profile::Event> openEvents_;
};

// A subscription: a complete configuration whose meaning is `nodes`; `issued` is server
// bookkeeping that the fingerprint ignores.
std::string subscriptionBody(const std::string& nodes, int issued = 0);

// The fetch: each call answers with the current reply; it may instead wait until the test
// releases it or until its context ends.
class FakeFetch {
 public:
  struct Call {
    TimePoint at{};
    std::optional<base::Duration> timeLeft;  // until the context's deadline
  };

  base::Result<base::SecretBuffer> fetch(const base::Context& ctx, std::string_view,
                                         std::string_view kind);

  void reply(std::string body) {
    std::lock_guard lock(m.mu);
    body_ = std::move(body);
    error_ = {};
  }
  void fail(Error err) {
    std::lock_guard lock(m.mu);
    error_ = std::move(err);
  }
  // Calls wait from now on until release() or the end of their context.
  void hold() {
    std::lock_guard lock(m.mu);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(m.mu);
      hold_ = false;
    }
    m.notify();
  }
  bool waitCalls(std::size_t n) {
    return m.waitFor([&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(m.mu);
    return calls_;
  }
  std::string lastKind() {
    std::lock_guard lock(m.mu);
    return kind_;
  }
  // Whether a held call saw its context end.
  bool sawCancel() {
    std::lock_guard lock(m.mu);
    return sawCancel_;
  }

  Monitor m;

 private:
  base::ManualClock* clock_ = nullptr;
  friend struct Harness;
  std::vector<Call> calls_;
  std::string body_;
  Error error_;
  std::string kind_;
  bool hold_ = false;
  bool sawCancel_ = false;
};

// A core that records what the supervisor did to it.
class FakeCore final : public app::RunningCore {
 public:
  explicit FakeCore(int number) : number(number) {}
  std::shared_ptr<engine::DoneChannel> done() override { return done_; }
  void stop() override;
  Error reload(const base::Context& ctx, profile::Subscription& configuration) override;
  bool configuredRouteReady(const base::Context&) override { return routeReady; }
  Error applyRouting(const base::Context&, const engine::RoutingOptions& routing) override;
  base::Result<std::vector<engine::ProxySelector>> selectors(const base::Context&) override;

  // The core process ends by itself.
  void exit() { done_->close(); }

  const int number;
  std::mutex mu;
  int stops = 0;
  int reloads = 0;
  std::vector<engine::RoutingOptions> routings;
  // What the next calls answer.
  Error reloadError;
  bool routeReady = true;
  Error routingError;
  std::vector<std::string> groups{"Proxy"};

 private:
  std::shared_ptr<engine::DoneChannel> done_ = std::make_shared<engine::DoneChannel>(1);
};

// The window side: every report, in order.
struct Report {
  bool disabled = false;  // postDisabled
  std::string text;       // the status text, or the node name of postDisabled
  std::vector<std::string> groups;
  bool groupFlag = false;
};

class RecordingReports final : public app::ConnectionReports {
 public:
  void postConnection(std::string text, std::vector<engine::ProxySelector> groups,
                      bool groupFlag) override;
  void postDisabled(std::string nodeName) override;

  bool waitCount(std::size_t n) {
    return m.waitFor([&] { return reports_.size() >= n; });
  }
  std::vector<Report> all() {
    std::lock_guard lock(m.mu);
    return reports_;
  }
  // The texts, disabled notices as "disabled:" + name.
  std::vector<std::string> texts();
  // The text of the nth report, once it has come; empty (and a failure) when it does not.
  std::string nth(std::size_t n);
  std::size_t count() {
    std::lock_guard lock(m.mu);
    return reports_.size();
  }

  Monitor m;

 private:
  std::vector<Report> reports_;
};

profile::Event event(std::string kind, std::string revision,
                     std::optional<std::string> blockedNode = std::nullopt);
// A revision made from a short tag.
std::string revision(char tag);

// One connection run on the manual clock with the fakes, from start to a bounded end.
struct Harness {
  Harness();
  ~Harness();

  // Starts maintain on its own task and waits for its first stream.
  void start(state::StartupOptions options = {});
  // Cancels the run and waits for maintain to return.
  void cancel();
  bool ended();

  // Waits until the supervisor has handled n cases since the start.
  bool waitHandled(std::size_t n);
  std::size_t handled();

  // Advances the clock by d once at least n timers are armed.
  void advanceWhenArmed(std::size_t n, base::Duration d);

  // Cores started so far.
  std::vector<std::shared_ptr<FakeCore>> cores();
  std::shared_ptr<FakeCore> core(std::size_t i) { return cores().at(i); }
  // What the starts were asked to route.
  std::vector<engine::RoutingOptions> startRoutings();
  std::shared_ptr<app::RunningCore> live() { return state.live.load(); }

  // A start fails with this error while set.
  void failStarts(Error err) {
    std::lock_guard lock(m.mu);
    startError_ = std::move(err);
  }

  // Cores started from now on fail applyRouting with this error.
  void failRouting(Error err) {
    std::lock_guard lock(m.mu);
    routingError_ = std::move(err);
  }

  // The first steps of most tests: a stream opened, "refresh" for revision A, and the run
  // connected with core 0 ("正在启动 VPN…", "VPN 已连接").
  void connect(char tag = 'a');

  base::ManualClock clock;
  FakeService service{clock};
  FakeFetch fetch;
  RecordingReports reports;
  app::ConnectionState state;
  app::SupervisorPorts ports;
  Monitor m;

 private:
  std::vector<std::shared_ptr<FakeCore>> cores_;
  std::vector<engine::RoutingOptions> startRoutings_;
  Error startError_;
  Error routingError_;
  std::size_t handled_ = 0;
  base::CancelFunc cancel_;
  std::optional<std::thread> task_;
  bool ended_ = false;
};

}  // namespace supervisortest
