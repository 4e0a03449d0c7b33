#include "base/clock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/context.h"

namespace base {

namespace detail {

struct TimerEntry {
  std::shared_ptr<Channel<TimePoint>> channel;             // channel timers and tickers
  std::function<void()> fn;                                // after-function timers
  Duration period{};                                       // tickers
  std::optional<std::pair<TimePoint, std::uint64_t>> key;  // set while armed
};

// The armed timers of one clock, in due order. A manual queue keeps its own time; a real one
// reads the steady clock and is run by a thread.
class TimerQueue {
 public:
  explicit TimerQueue(std::optional<TimePoint> manualStart) : manualNow_(manualStart) {}

  TimePoint now() const {
    std::lock_guard lock(mu_);
    return nowLocked();
  }

  Timer newTimer(const std::shared_ptr<TimerQueue>& self, Duration d) {
    auto entry = std::make_shared<TimerEntry>();
    entry->channel = makeChannel<TimePoint>(1);
    arm(entry, d);
    return Timer(self, entry, entry->channel);
  }

  Timer afterFunc(const std::shared_ptr<TimerQueue>& self, Duration d, std::function<void()> fn) {
    auto entry = std::make_shared<TimerEntry>();
    entry->fn = std::move(fn);
    arm(entry, d);
    return Timer(self, entry, nullptr);
  }

  Ticker newTicker(const std::shared_ptr<TimerQueue>& self, Duration d) {
    auto entry = std::make_shared<TimerEntry>();
    entry->channel = makeChannel<TimePoint>(1);
    entry->period = tickerPeriod(d);
    arm(entry, entry->period);
    return Ticker(self, entry, entry->channel);
  }

  // Whether the timer was active; see Timer::stop.
  bool stop(TimerEntry& entry) {
    std::lock_guard lock(mu_);
    return disarmLocked(entry);
  }

  bool reset(const std::shared_ptr<TimerEntry>& entry, Duration d) {
    std::lock_guard lock(mu_);
    bool active = disarmLocked(*entry);
    if (entry->period > Duration::zero()) d = entry->period = tickerPeriod(d);
    armLocked(entry, addSaturated(nowLocked(), d));
    return active;
  }

  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return armed_.size();
  }

  // ManualClock: fires everything due up to t in order, then stays at t.
  void advanceTo(TimePoint t) {
    std::unique_lock lock(mu_);
    while (!armed_.empty() && armed_.begin()->first.first <= t) {
      manualNow_ = std::max(*manualNow_, armed_.begin()->first.first);
      fireFirst(lock);
    }
    manualNow_ = std::max(*manualNow_, t);
  }

  // Whether n timers got armed before the context ended.
  bool waitPending(std::size_t n, const Context& ctx) const {
    // The callback takes mu_: registered before locking and unregistered after unlocking.
    Context::Registration reg = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return armed_.size() >= n || ctx.done(); });
    return armed_.size() >= n;
  }

  // The real clock's thread: sleeps until the first timer is due, fires it, until `shutDown`.
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (armed_.empty()) {
        changed_.wait(lock);
        continue;
      }
      TimePoint due = armed_.begin()->first.first;
      TimePoint now = std::chrono::steady_clock::now();
      if (due > now) {
        // Bounded: MinGW's libstdc++ converts a steady deadline to system_clock time, which
        // overflows for far (saturated) deadlines.
        changed_.wait_until(lock, std::min(due, now + std::chrono::hours(24)));
        continue;
      }
      fireFirst(lock);
    }
  }

  void shutDown() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  static Duration tickerPeriod(Duration d) {
    return std::max<Duration>(d, std::chrono::milliseconds(1));
  }

  TimePoint nowLocked() const {
    return manualNow_ ? *manualNow_ : std::chrono::steady_clock::now();
  }

  void arm(const std::shared_ptr<TimerEntry>& entry, Duration d) {
    std::lock_guard lock(mu_);
    armLocked(entry, addSaturated(nowLocked(), d));
  }

  void armLocked(const std::shared_ptr<TimerEntry>& entry, TimePoint due) {
    entry->key.emplace(due, nextSeq_++);
    armed_.emplace(*entry->key, entry);
    changed_.notify_all();
  }

  bool disarmLocked(TimerEntry& entry) {
    if (entry.key) {
      armed_.erase(*entry.key);
      entry.key.reset();
      // A ticker may also hold an unreceived tick; drop it like a one-shot timer's value.
      if (entry.channel) entry.channel->tryReceive();
      return true;
    }
    // Fired into the channel but not received yet: still counts as active (Go 1.23).
    return entry.channel && entry.channel->tryReceive().has_value();
  }

  // Fires the first armed timer. Channel sends happen under the lock, so after stop or reset
  // returns no stale value can arrive; functions run unlocked, so they may use timers.
  void fireFirst(std::unique_lock<std::mutex>& lock) {
    auto it = armed_.begin();
    std::shared_ptr<TimerEntry> entry = std::move(it->second);
    TimePoint due = it->first.first;
    armed_.erase(it);
    entry->key.reset();
    TimePoint now = nowLocked();
    if (entry->channel) {
      entry->channel->trySend(now);
      if (entry->period > Duration::zero()) {
        // Realtime tickers skip the periods they missed; manual time stops at every one.
        TimePoint next = due + entry->period;
        if (next <= now) next += ((now - next) / entry->period + 1) * entry->period;
        armLocked(entry, next);
      }
      return;
    }
    lock.unlock();
    entry->fn();
    // The Timer may have been dropped by fn: the function's captures go without the lock.
    entry.reset();
    lock.lock();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a timer armed, shutdown, or a waiter's context
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<TimerEntry>> armed_;
  std::uint64_t nextSeq_ = 0;
  std::optional<TimePoint> manualNow_;
  bool stopping_ = false;
};

}  // namespace detail

Timer::Timer() noexcept = default;
Timer::Timer(std::shared_ptr<detail::TimerQueue> queue, std::shared_ptr<detail::TimerEntry> entry,
             std::shared_ptr<Channel<TimePoint>> channel) noexcept
    : queue_(std::move(queue)), entry_(std::move(entry)), channel_(std::move(channel)) {}
Timer::Timer(Timer&& other) noexcept = default;
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    stop();
    queue_ = std::move(other.queue_);
    entry_ = std::move(other.entry_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}
Timer::~Timer() {
  stop();
}

bool Timer::stop() {
  return entry_ ? queue_->stop(*entry_) : false;
}
bool Timer::reset(Duration d) {
  return entry_ ? queue_->reset(entry_, d) : false;
}

Ticker::Ticker() noexcept = default;
Ticker::Ticker(std::shared_ptr<detail::TimerQueue> queue, std::shared_ptr<detail::TimerEntry> entry,
               std::shared_ptr<Channel<TimePoint>> channel) noexcept
    : queue_(std::move(queue)), entry_(std::move(entry)), channel_(std::move(channel)) {}
Ticker::Ticker(Ticker&& other) noexcept = default;
Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    stop();
    queue_ = std::move(other.queue_);
    entry_ = std::move(other.entry_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}
Ticker::~Ticker() {
  stop();
}

void Ticker::stop() {
  if (entry_) queue_->stop(*entry_);
}
void Ticker::reset(Duration d) {
  if (entry_) queue_->reset(entry_, d);
}

namespace {

class RealClock final : public Clock {
 public:
  RealClock()
      : queue_(std::make_shared<detail::TimerQueue>(std::nullopt)),
        thread_([q = queue_] { q->run(); }) {}
  ~RealClock() override {
    queue_->shutDown();
    thread_.join();
  }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Timer newTimer(Duration d) override { return queue_->newTimer(queue_, d); }
  Timer afterFunc(Duration d, std::function<void()> fn) override {
    return queue_->afterFunc(queue_, d, std::move(fn));
  }
  Ticker newTicker(Duration d) override { return queue_->newTicker(queue_, d); }

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  std::thread thread_;
};

}  // namespace

Clock& realClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : queue_(std::make_shared<detail::TimerQueue>(start)) {}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  return queue_->now();
}
Timer ManualClock::newTimer(Duration d) {
  return queue_->newTimer(queue_, d);
}
Timer ManualClock::afterFunc(Duration d, std::function<void()> fn) {
  return queue_->afterFunc(queue_, d, std::move(fn));
}
Ticker ManualClock::newTicker(Duration d) {
  return queue_->newTicker(queue_, d);
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(advanceMu_);
  queue_->advanceTo(addSaturated(queue_->now(), std::max(d, Duration::zero())));
}

void ManualClock::set(TimePoint t) {
  std::lock_guard lock(advanceMu_);
  queue_->advanceTo(t);
}

std::size_t ManualClock::pendingTimers() const {
  return queue_->pending();
}

void ManualClock::blockUntil(std::size_t n) const {
  queue_->waitPending(n, Context::background());
}

Error ManualClock::blockUntil(const Context& ctx, std::size_t n) const {
  return queue_->waitPending(n, ctx) ? Error() : ctx.err();
}

}  // namespace base
