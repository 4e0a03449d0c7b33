#include "base/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Empty {};

TEST(Select, RunsTheOneReadyCaseAcrossTypes) {
  struct Case {
    bool sendInt, sendText;
    std::size_t want;
  } cases[] = {{true, false, 0}, {false, true, 1}, {false, false, 2}};
  for (const Case& c : cases) {
    auto ints = makeChannel<int>(1);
    auto texts = makeChannel<std::string>(1);
    if (c.sendInt) ints->trySend(5);
    if (c.sendText) texts->trySend("refresh");
    std::vector<std::string> ran;
    std::size_t index = select(onReceive(ints, [&](int v) { ran.push_back(std::to_string(v)); }),
                               onReceive(texts, [&](std::string s) { ran.push_back(s); }),
                               onDefault([&] { ran.push_back("default"); }));
    EXPECT_EQ(index, c.want);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], c.sendInt ? "5" : c.sendText ? "refresh" : "default");
  }
}

TEST(Select, TakesOnlyTheValueOfTheCaseThatRan) {
  for (int round = 0; round < 50; ++round) {
    auto a = makeChannel<int>(1);
    auto b = makeChannel<int>(1);
    a->trySend(1);
    b->trySend(2);
    int runs = 0;
    std::size_t index =
        select(onReceive(a, [&](int) { ++runs; }), onReceive(b, [&](int) { ++runs; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(a->size() + b->size(), 1u);
    EXPECT_EQ(index == 0 ? b->size() : a->size(), 1u);
  }
}

TEST(Select, NoReadyCaseIsStarved) {
  auto a = makeChannel<int>(1);
  auto b = makeChannel<int>(1);
  int picks[2] = {0, 0};
  for (int i = 0; i < 1000; ++i) {
    a->trySend(1);
    b->trySend(1);
    ++picks[select(onReceive(a, [](int) {}), onReceive(b, [](int) {}))];
  }
  // Each side is taken about half the time; a fixed order would give 1000 and 0.
  EXPECT_GT(picks[0], 200);
  EXPECT_GT(picks[1], 200);
}

TEST(Select, ClosedChannelByHandlerKind) {
  auto ch = makeChannel<Empty>(1);
  ch->close();
  Error seen;
  EXPECT_EQ(select(onReceive(ch, [&](Result<Empty> r) { seen = r ? Error() : r.error(); })), 0u);
  EXPECT_EQ(seen, errors::channelClosed);
  bool ended = false;
  EXPECT_EQ(select(onReceive(ch, [&] { ended = true; })), 0u);  // a done channel
  EXPECT_TRUE(ended);
  // A value handler never sees the close.
  EXPECT_EQ(select(onReceive(ch, [](Empty) {}), onDefault([] {})), 1u);
}

TEST(Select, NullChannelIsNeverReady) {
  std::shared_ptr<Channel<int>> off;
  auto other = makeChannel<int>(1);
  other->trySend(3);
  EXPECT_EQ(select(onReceive(off, [](int) {}), onReceive(other, [](int) {})), 1u);
  EXPECT_EQ(select(onReceive(off, [](int) {}), onDefault([] {})), 1u);
}

TEST(Select, WaitsForAValueFromAnotherThread) {
  auto ch = makeChannel<int>(1);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread sender([ch] { ch->trySend(42); });
  int got = 0;
  EXPECT_EQ(select(onDone(ctx, [] {}), onReceive(ch, [&](int v) { got = v; })), 1u);
  EXPECT_EQ(got, 42);
  sender.join();
}

TEST(Select, ContextEndingWakesIt) {
  auto ch = makeChannel<int>(1);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel = cancel] { cancel(); });
  Error seen;
  EXPECT_EQ(select(onReceive(ch, [](int) {}), onDone(ctx, [&](Error e) { seen = e; })), 1u);
  EXPECT_EQ(seen, errors::canceled);
  canceller.join();
}

// The supervisor's shape: signals, a re-armed watchdog and the run's context.
TEST(Select, ChannelTimerAndContextOnTheManualClock) {
  ManualClock clock;
  TimePoint start = clock.now();
  auto signals = makeChannel<int>(6);
  auto [run, cancel] = Context::withCancel(Context::background());
  Timer watchdog = clock.newTimer(236s);
  std::vector<std::string> log;
  auto step = [&] {
    return select(onReceive(signals,
                            [&](int v) {
                              log.push_back("signal " + std::to_string(v));
                              watchdog.reset(236s);
                            }),
                  onReceive(watchdog.channel(),
                            [&](TimePoint t) {
                              log.push_back("watchdog +" + std::to_string((t - start) / 1s));
                            }),
                  onDone(run, [&] { log.push_back("end"); }));
  };

  clock.advance(200s);
  signals->trySend(1);
  EXPECT_EQ(step(), 0u);
  // The fire at +236s is not due any more; the watchdog counts from +200s.
  clock.advance(235s);
  signals->trySend(2);
  EXPECT_EQ(step(), 0u);
  std::thread task([&] { EXPECT_EQ(step(), 1u); });
  clock.advance(236s);
  task.join();
  cancel();
  EXPECT_EQ(step(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"signal 1", "signal 2", "watchdog +671", "end"}));
}

TEST(Select, ResetWatchdogDeliversNoStaleFire) {
  ManualClock clock;
  Timer watchdog = clock.newTimer(236s);
  clock.advance(236s);  // fired, not yet received
  EXPECT_TRUE(watchdog.reset(236s));
  EXPECT_EQ(select(onReceive(watchdog.channel(), [](TimePoint) {}), onDefault([] {})), 1u);
  clock.advance(236s);
  EXPECT_EQ(select(onReceive(watchdog.channel(), [](TimePoint) {}), onDefault([] {})), 0u);
}

// The push reader's back-off: 2 s doubling to 45 s, driven by hand.
TEST(Select, BackOffOnTheManualClock) {
  ManualClock clock;
  auto [run, cancel] = Context::withCancel(Context::background());
  auto reconnect = makeChannel<Empty>(1);
  std::vector<Duration> waited;
  std::thread reader([&, run = run] {
    Duration delay = 2s;
    for (;;) {
      TimePoint from = clock.now();
      Timer pause = clock.newTimer(delay);
      bool stop = false;
      select(onDone(run, [&] { stop = true; }), onReceive(reconnect, [&](Empty) { delay = 2s; }),
             onReceive(pause.channel(), [&](TimePoint t) {
               waited.push_back(t - from);
               delay = std::min<Duration>(delay * 2, 45s);
             }));
      if (stop) return;
    }
  });
  for (Duration d : {2s, 4s, 8s, 16s, 32s, 45s, 45s}) {
    clock.blockUntil(1);
    clock.advance(d);
  }
  clock.blockUntil(1);
  cancel();
  reader.join();
  EXPECT_EQ(waited, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 45s, 45s}));
}

TEST(Select, ManyWaitersOneValueEach) {
  auto ch = makeChannel<int>(4);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i)
    waiters.emplace_back(
        [&, ctx = ctx] { select(onReceive(ch, [&](int) { ++got; }), onDone(ctx, [] {})); });
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(ch->send(Context::background(), i));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(got.load(), 6);
  EXPECT_EQ(ch->size(), 0u);
}

}  // namespace
}  // namespace base
