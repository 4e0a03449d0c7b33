// Time through an injectable clock: timers, after-functions and tickers.
//
// Every deadline and timer of the program goes through a `Clock`, so tests drive time by hand
// with `ManualClock`. Timers follow Go's time.Timer, including Go 1.23's guarantee that no stale
// value is received after `stop` or `reset` returns. Include channel.h to use `channel()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// t + d, held at the ends of the range instead of overflowing.
constexpr TimePoint addSaturated(TimePoint t, Duration d) noexcept {
  if (d > Duration::zero() && t > TimePoint::max() - d) return TimePoint::max();
  if (d < Duration::zero() && t < TimePoint::min() - d) return TimePoint::min();
  return t + d;
}

template <class T>
class Channel;
class Context;

namespace detail {
struct TimerEntry;
class TimerQueue;
}  // namespace detail

// A one-shot timer: either it puts its fire time into `channel()` or it calls a function.
// Move-only; destroying or overwriting a Timer stops it. Methods are thread-safe.
class Timer {
 public:
  Timer() noexcept;
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  // Receives the fire time (capacity 1). Null for an after-function timer or an empty Timer.
  const std::shared_ptr<Channel<TimePoint>>& channel() const noexcept { return channel_; }

  // Prevents the fire. True when the timer was active: armed, or fired into the channel with the
  // value not yet received (that value is discarded). False when it had fired (value received,
  // function started) or was stopped. Does not wait for a function that already started.
  bool stop();

  // Stops (same return value as `stop`) and arms the timer to fire after d; with d <= 0 it is
  // due at once.
  bool reset(Duration d);

 private:
  friend class detail::TimerQueue;
  Timer(std::shared_ptr<detail::TimerQueue> queue, std::shared_ptr<detail::TimerEntry> entry,
        std::shared_ptr<Channel<TimePoint>> channel) noexcept;

  std::shared_ptr<detail::TimerQueue> queue_;
  std::shared_ptr<detail::TimerEntry> entry_;
  std::shared_ptr<Channel<TimePoint>> channel_;
};

// Puts the current time into `channel()` every period; a tick is dropped while the previous one
// is still unreceived. Move-only; destroying it stops it. Methods are thread-safe.
class Ticker {
 public:
  Ticker() noexcept;
  Ticker(Ticker&& other) noexcept;
  Ticker& operator=(Ticker&& other) noexcept;
  ~Ticker();

  const std::shared_ptr<Channel<TimePoint>>& channel() const noexcept { return channel_; }

  // No further ticks; an unreceived tick is discarded.
  void stop();
  // Discards an unreceived tick; the next tick comes after d, then every d.
  void reset(Duration d);

 private:
  friend class detail::TimerQueue;
  Ticker(std::shared_ptr<detail::TimerQueue> queue, std::shared_ptr<detail::TimerEntry> entry,
         std::shared_ptr<Channel<TimePoint>> channel) noexcept;

  std::shared_ptr<detail::TimerQueue> queue_;
  std::shared_ptr<detail::TimerEntry> entry_;
  std::shared_ptr<Channel<TimePoint>> channel_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // A timer that fires once after d.
  virtual Timer newTimer(Duration d) = 0;
  // Calls fn once after d, on the clock's timer thread (realClock) or on the thread that
  // advances the clock (ManualClock), never under a lock of the clock. fn should be short:
  // it delays the timers due after it.
  virtual Timer afterFunc(Duration d, std::function<void()> fn) = 0;
  // Ticks every d. A period below 1 ms is raised to 1 ms so a ticker cannot spin.
  virtual Ticker newTicker(Duration d) = 0;
};

// The steady clock. Its timers run on one internal thread that sleeps until the next one is due.
Clock& realClock();

// A clock for tests: time moves only through `advance` and `set`.
class ManualClock final : public Clock {
 public:
  // Starts away from the zero time point, which callers may use as "no time".
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(24)));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  Timer newTimer(Duration d) override;
  Timer afterFunc(Duration d, std::function<void()> fn) override;
  Ticker newTicker(Duration d) override;

  // Moves time forward by d and fires what falls due, in time order: while a timer fires, now()
  // is its due time, so a ticker fires once per period passed. Timers that are already due (made
  // with d <= 0) fire on the next advance, also advance(0). Must not be called from a timer
  // function; concurrent calls run one after the other.
  void advance(Duration d);
  // Moves time forward to t as `advance` does; a t in the past changes nothing.
  void set(TimePoint t);

  // Timers and tickers armed on this clock (not fired, not stopped).
  std::size_t pendingTimers() const;
  // Waits until at least n timers are armed, so a test can sync with a task that is about to
  // wait on the clock.
  void blockUntil(std::size_t n) const;
  // The same under a context: its error if it ends first.
  Error blockUntil(const Context& ctx, std::size_t n) const;

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  std::mutex advanceMu_;
};

}  // namespace base
