/*
 * Drives timers and tickers on a manual clock, whose time the tests move with advance or set, and
 * on the real clock with waits of a few milliseconds. Each manual test builds its own clock, arms
 * timers on it, moves time, and then reads the channel or checks what a callback recorded, so
 * exact times can be compared. The return values of stop and reset on channel timers come from a
 * table of steps that one helper replays. Where a second thread takes part, blockUntil lines it up
 * with the thread that moves the time.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

enum class Op { advance, stop, reset, receive };

struct Step {
  Op op;
  // The distance for advance or the new duration for reset; stop and receive steps leave it empty
  // and do not read it.
  Duration d;
  bool expect;  // the return of stop/reset, or whether receive got a value
};

struct TimerCase {
  const char* name;
  std::vector<Step> steps;
};

// Runs the steps on a 10-second timer and checks every return value.
void runSteps(ManualClock& clock, Timer& timer, const TimerCase& c) {
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    // The same few checks serve every case, so the trace adds the case name and the zero-based
    // step to a failure.
    SCOPED_TRACE(testing::Message() << c.name << ", step " << i);
    switch (s.op) {
      case Op::advance:
        clock.advance(s.d);
        break;
      case Op::stop:
        EXPECT_EQ(timer.stop(), s.expect);
        break;
      case Op::reset:
        EXPECT_EQ(timer.reset(s.d), s.expect);
        break;
      case Op::receive:
        // tryReceive takes the value out of the channel, so this step also changes what a later
        // stop or reset returns.
        EXPECT_EQ(timer.channel()->tryReceive().has_value(), s.expect);
        break;
    }
  }
}

// Stop and reset return true while the timer is armed, and also after it fired as long as its
// value was not received; that value is then discarded. After advance 10s, a stop returns true and
// the next receive finds nothing. With a receive in between, the same stop returns false.
TEST(ManualTimer, StopAndResetFollowGo) {
  const TimerCase cases[] = {
      {"stop while armed",
       {{Op::stop, {}, true},
        {Op::advance, 20s, {}},
        {Op::receive, {}, false},
        {Op::stop, {}, false}}},
      {"stop after the fire discards the unreceived value",
       {{Op::advance, 10s, {}}, {Op::stop, {}, true}, {Op::receive, {}, false}}},
      {"stop after the value was received",
       {{Op::advance, 10s, {}}, {Op::receive, {}, true}, {Op::stop, {}, false}}},
      {"reset while armed moves the fire",
       {{Op::advance, 5s, {}},
        {Op::reset, 10s, true},
        {Op::advance, 9s, {}},
        {Op::receive, {}, false},
        {Op::advance, 1s, {}},
        {Op::receive, {}, true}}},
      {"reset after the fire leaves no stale value",
       {{Op::advance, 10s, {}},
        {Op::reset, 10s, true},
        {Op::receive, {}, false},
        {Op::advance, 10s, {}},
        {Op::receive, {}, true}}},
      {"reset after the value was received re-arms",
       {{Op::advance, 10s, {}},
        {Op::receive, {}, true},
        {Op::reset, 3s, false},
        {Op::advance, 3s, {}},
        {Op::receive, {}, true}}},
      {"reset of a stopped timer",
       {{Op::stop, {}, true},
        {Op::reset, 1s, false},
        {Op::advance, 1s, {}},
        {Op::receive, {}, true}}},
      {"a zero duration is due at the next advance",
       {{Op::reset, 0s, true},
        {Op::receive, {}, false},
        {Op::advance, 0s, {}},
        {Op::receive, {}, true},
        {Op::stop, {}, false}}},
      {"fires once only",
       {{Op::advance, 10s, {}},
        {Op::receive, {}, true},
        {Op::advance, 100s, {}},
        {Op::receive, {}, false}}},
  };
  for (const TimerCase& c : cases) {
    // A new clock and timer for each case, so that neither the time nor a waiting value carries
    // over to the next one.
    ManualClock clock;
    Timer timer = clock.newTimer(10s);
    runSteps(clock, timer, c);
  }
}

TEST(ManualTimer, SendsItsDueTime) {
  ManualClock clock;
  TimePoint start = clock.now();
  Timer timer = clock.newTimer(236s);
  clock.advance(235s);
  EXPECT_FALSE(timer.channel()->tryReceive());
  // This jump goes from 235 s to 245 s and passes the due time on the way. The value sent is the
  // due time, 236 s, and not the time the clock ends at.
  clock.advance(10s);
  EXPECT_EQ(timer.channel()->tryReceive(), start + 236s);
  EXPECT_EQ(clock.now(), start + 245s);
}

TEST(ManualTimer, AfterFuncStopAndReset) {
  ManualClock clock;
  int calls = 0;
  Timer timer = clock.afterFunc(75s, [&] { ++calls; });
  // A callback timer has nothing to receive, so its channel is null and must not be dereferenced.
  EXPECT_EQ(timer.channel(), nullptr);

  clock.advance(74s);
  // The reset counts from now: 74 s + 75 s puts the run at 149 s. The next advance reaches only
  // 148 s, so the callback has not run until the last second is added.
  EXPECT_TRUE(timer.reset(75s));  // as the stream's idle timer on every event
  clock.advance(74s);
  EXPECT_EQ(calls, 0);
  clock.advance(1s);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(timer.stop());
  EXPECT_FALSE(timer.reset(5s));  // ran already: runs again
  clock.advance(5s);
  EXPECT_EQ(calls, 2);
  // The callback has just run, so this reset finds nothing armed and returns false, but it arms
  // the timer again. The next reset and the stop therefore both return true, and the hour that
  // follows runs nothing.
  EXPECT_FALSE(timer.reset(5s));
  EXPECT_TRUE(timer.reset(5s));
  EXPECT_TRUE(timer.stop());
  clock.advance(1h);
  EXPECT_EQ(calls, 2);
}

TEST(ManualTimer, FiresInTimeOrderWithNowAtEachDueTime) {
  ManualClock clock;
  TimePoint start = clock.now();
  std::vector<std::pair<int, Duration>> fired;
  // The returned callback copies id, because the parameter is gone by the time the callback runs;
  // the list, the clock and the start time outlive it and are taken by reference.
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock.now() - start); }; };
  // The arming order 3, 1, 2 differs from the due order, so the expected list can come only from
  // sorting by due time.
  Timer t3 = clock.afterFunc(3s, record(3));
  Timer t1 = clock.afterFunc(1s, record(1));
  Timer t2 = clock.afterFunc(2s, record(2));
  Timer same = clock.afterFunc(2s, record(22));  // equal due times keep arming order
  // A timer armed from a callback counts from that callback's time and fires in the same advance.
  Timer chained;
  // The new timer is stored outside the lambda because destroying a Timer stops it. Armed at 4 s
  // for 500 ms, it runs at 4.5 s.
  Timer t4 = clock.afterFunc(4s, [&] { chained = clock.afterFunc(500ms, record(45)); });
  clock.advance(10s);
  std::vector<std::pair<int, Duration>> want = {{1, 1s}, {2, 2s}, {22, 2s}, {3, 3s}, {45, 4500ms}};
  EXPECT_EQ(fired, want);
  // The callbacks saw the clock at each due time, yet it still ends at the full distance of the
  // advance.
  EXPECT_EQ(clock.now() - start, 10s);
}

TEST(ManualTimer, CallbackMayResetItsOwnTimer) {
  ManualClock clock;
  int calls = 0;
  // Declared before it is armed, so that the callback can refer to the variable that holds its own
  // timer.
  Timer timer;
  timer = clock.afterFunc(1s, [&] {
    // Runs at 1 s, 2 s and 3 s. The third run makes the count 3 and does not reset, which leaves
    // no timer pending.
    if (++calls < 3) timer.reset(1s);
  });
  clock.advance(10s);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualTimer, CallbackMayDropItsOwnTimer) {
  ManualClock clock;
  auto self = std::make_shared<Timer>();
  // The captures own another timer, which is stopped when the last capture goes.
  auto other = std::make_shared<Timer>(clock.newTimer(1h));
  *self = clock.afterFunc(1s, [self, other] { *self = Timer(); });
  // From here on only the captures of the callback own the two timers, and one of these is the
  // callback's own. Both must stay armed.
  self.reset();
  other.reset();
  EXPECT_EQ(clock.pendingTimers(), 2u);
  // While it runs, the callback replaces its own timer, which breaks the cycle of ownership. Its
  // captures then go, and the one-hour timer is stopped with them, so the count drops from 2 to 0.
  clock.advance(1s);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// Adding the largest duration to the current time must give TimePoint::max() and not wrap into the
// past. This holds for a timer's due time, for advance and for a context's deadline; the timer is
// due exactly at that limit and still fires.
TEST(ManualTimer, HugeDurationsSaturate) {
  ManualClock clock;
  Timer timer = clock.newTimer(Duration::max());
  clock.advance(Duration::max());
  EXPECT_EQ(clock.now(), TimePoint::max());
  EXPECT_TRUE(timer.channel()->tryReceive());
  EXPECT_EQ(Context::withTimeout(Context::background(), clock, Duration::max()).ctx.deadline(),
            TimePoint::max());
}

TEST(ManualClock, PendingTimersAndSet) {
  ManualClock clock;
  TimePoint start = clock.now();
  Timer a = clock.newTimer(1s);
  Timer b = clock.newTimer(2s);
  Ticker t = clock.newTicker(1s);
  {
    Timer c = clock.afterFunc(3s, [] {});
    // Tickers count as well: a, b, t and the scoped c.
    EXPECT_EQ(clock.pendingTimers(), 4u);
  }
  EXPECT_EQ(clock.pendingTimers(), 3u);  // destroying a timer stops it
  // set takes an absolute time and fires what is due on the way, just as advance does.
  clock.set(start + 1s);
  EXPECT_EQ(clock.pendingTimers(), 2u);  // a fired; the ticker stays armed
  b.stop();
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.set(start);  // the past: no change
  EXPECT_EQ(clock.now(), start + 1s);
  t.stop();
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualTicker, TicksOncePerPeriodAndDropsUnreceivedTicks) {
  ManualClock clock;
  TimePoint start = clock.now();
  Ticker ticker = clock.newTicker(1800ms);
  for (int i = 1; i <= 3; ++i) {
    clock.advance(1800ms);
    EXPECT_EQ(ticker.channel()->tryReceive(), start + i * 1800ms);
  }
  // Three periods at once: every tick fires, the later ones are dropped while one waits.
  int ticks = 0;
  // Periods four to six pass in one call while nothing receives, so a single tick is left to read.
  clock.advance(3 * 1800ms);
  while (ticker.channel()->tryReceive()) ++ticks;
  EXPECT_EQ(ticks, 1);

  ticker.reset(1s);
  clock.advance(1s);
  // The reset starts a new period at the current time, six periods of 1.8 s after the start: 10.8
  // s + 1 s = 11.8 s.
  EXPECT_EQ(ticker.channel()->tryReceive(), start + 6 * 1800ms + 1s);
  clock.advance(1s);
  ticker.stop();  // also discards the unreceived tick
  clock.advance(10s);
  EXPECT_FALSE(ticker.channel()->tryReceive());
}

TEST(ManualTicker, SeesEveryPeriodDuringOneAdvance) {
  ManualClock clock;
  TimePoint start = clock.now();
  Ticker ticker = clock.newTicker(1s);
  std::vector<TimePoint> ticks;
  // Draining from a timer callback between ticks shows that each period fires in turn.
  std::vector<Timer> drains;
  // Each drain is due 1 ms after a tick, so it empties the channel before the next tick arrives
  // and none is dropped.
  for (int i = 1; i <= 4; ++i)
    drains.push_back(clock.afterFunc(i * 1s + 1ms, [&] {
      if (auto t = ticker.channel()->tryReceive()) ticks.push_back(*t);
    }));
  // The ticker also fires at 5 s, but no drain follows that tick, so four are recorded.
  clock.advance(5s);
  EXPECT_EQ(ticks, (std::vector<TimePoint>{start + 1s, start + 2s, start + 3s, start + 4s}));
}

TEST(ManualClock, BlockUntilSyncsWithATaskAboutToWait) {
  ManualClock clock;
  TimePoint start = clock.now();
  std::atomic<bool> woke{false};
  std::thread task([&] {
    Timer timer = clock.newTimer(2s);
    Result<TimePoint> fired = timer.channel()->receive(Context::background());
    EXPECT_EQ(fired, start + 2s);
    woke = true;
  });
  // Waits until the task has armed its timer. If the advance came first, the timer would be due 2
  // s after the new time and the task would wait forever.
  clock.blockUntil(1);
  clock.advance(2s);
  task.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, BlockUntilEndsWithItsContext) {
  ManualClock clock;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel] { cancel(); });
  // No timer is armed, so only the cancel can end this wait, whether it comes before or during the
  // call.
  EXPECT_EQ(clock.blockUntil(ctx, 1), errors::canceled);
  canceller.join();
  Timer t = clock.newTimer(1s);
  // One timer is already pending, so the wait is over at once and the error is empty.
  EXPECT_FALSE(clock.blockUntil(Context::background(), 1));
}

TEST(RealClock, TimerFiresNotBeforeItsTime) {
  Clock& clock = realClock();
  TimePoint start = clock.now();
  Timer timer = clock.newTimer(2ms);
  Result<TimePoint> fired = timer.channel()->receive(Context::background());
  ASSERT_TRUE(fired);
  // Only lower bounds are checked, since a busy machine may fire the timer late by an unknown
  // amount.
  EXPECT_GE(*fired, start + 2ms);
  EXPECT_GE(clock.now(), start + 2ms);
}

TEST(RealClock, AfterFuncRunsOnTheTimerThread) {
  Clock& clock = realClock();
  auto done = makeChannel<std::thread::id>(1);
  Timer timer = clock.afterFunc(1ms, [done] { done->trySend(std::this_thread::get_id()); });
  Result<std::thread::id> id = done->receive(Context::background());
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
  // The id was sent from inside the callback, so by now it has started and there is nothing left
  // to stop.
  EXPECT_FALSE(timer.stop());
}

TEST(RealClock, StopAndTicker) {
  Clock& clock = realClock();
  Timer never = clock.newTimer(1h);
  EXPECT_TRUE(never.stop());
  EXPECT_FALSE(never.channel()->tryReceive());

  Ticker ticker = clock.newTicker(1ms);
  TimePoint previous{};
  for (int i = 0; i < 3; ++i) {
    Result<TimePoint> tick = ticker.channel()->receive(Context::background());
    ASSERT_TRUE(tick);
    // The first tick is compared with a default time point; from the second on, each tick must be
    // strictly later than the one before.
    EXPECT_GT(*tick, previous);
    previous = *tick;
  }
}

}  // namespace
}  // namespace base
