/*
 * Exercises a bounded channel, first with calls that return at once and then with threads blocked
 * in send or receive. A wait can end in three ways: the other side makes progress, the channel
 * closes, or the context ends. send returns an Error that is false on success, while receive
 * returns a Result with either a value or an error. Results written by a thread are read only
 * after its join, which makes the plain variables safe to share.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Gives an empty Error for a value, so a receive that wrongly succeeds fails the comparison
// instead of reading a missing error.
template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

TEST(Channel, TrySendDropsWhenFull) {
  // 6 is not a power of two, so a capacity rounded up to 8 would be noticed.
  for (std::size_t capacity : {1u, 4u, 6u}) {
    SCOPED_TRACE(capacity);
    auto ch = makeChannel<int>(capacity);
    EXPECT_EQ(ch->capacity(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_TRUE(ch->trySend(int(i)));
    EXPECT_FALSE(ch->trySend(99));
    EXPECT_EQ(ch->size(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(ch->tryReceive(), int(i));
    EXPECT_FALSE(ch->tryReceive());
    EXPECT_TRUE(ch->trySend(7));  // room again
  }
}

TEST(Channel, CapacityIsAtLeastOne) {
  auto ch = makeChannel<int>(0);
  EXPECT_EQ(ch->capacity(), 1u);
  EXPECT_TRUE(ch->trySend(1));
  EXPECT_FALSE(ch->trySend(2));
}

TEST(Channel, MoveOnlyValues) {
  auto ch = makeChannel<std::unique_ptr<int>>(2);
  EXPECT_FALSE(ch->send(Context::background(), std::make_unique<int>(1)));
  EXPECT_TRUE(ch->trySend(std::make_unique<int>(2)));
  Result<std::unique_ptr<int>> first = ch->receive(Context::background());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 1);
  std::optional<std::unique_ptr<int>> second = ch->tryReceive();
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 2);
}

// A blocked send or receive returns the error of the context that ends under it.
TEST(Channel, WaitsEndWithTheirContext) {
  enum class Wait { send, receive };
  enum class End { cancel, deadline };
  struct Case {
    Wait wait;
    End end;
    Error want;
  } cases[] = {
      {Wait::send, End::cancel, errors::canceled},
      {Wait::send, End::deadline, errors::deadlineExceeded},
      {Wait::receive, End::cancel, errors::canceled},
      {Wait::receive, End::deadline, errors::deadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "wait " << int(c.wait) << ", end " << int(c.end));
    ManualClock clock;
    auto ch = makeChannel<int>(1);
    if (c.wait == Wait::send) ch->trySend(1);  // full
    auto [ctx, cancel] = Context::withTimeout(Context::background(), clock, 18s);
    Error got;
    // ctx is a structured binding, which a lambda cannot capture directly before C++20; the init
    // capture also gives the thread its own copy.
    std::thread task([&, ctx = ctx] {
      if (c.wait == Wait::send)
        got = ch->send(ctx, 2);
      else
        got = errorOf(ch->receive(ctx));
    });
    // This may run before the thread has started to wait. The result is the same, because send and
    // receive also refuse a context that has already ended.
    if (c.end == End::cancel)
      cancel();
    else
      clock.advance(18s);
    task.join();
    EXPECT_EQ(got, c.want);
    // A failed send leaves the channel as it was.
    EXPECT_EQ(ch->size(), c.wait == Wait::send ? 1u : 0u);
  }
}

TEST(Channel, AnEndedContextWinsOverAReadyChannel) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto ch = makeChannel<int>(1);
  // The channel has room here and holds a value for the receive below, so both could succeed; the
  // size shows that neither touched it.
  EXPECT_EQ(ch->send(ctx, 1), errors::canceled);
  ch->trySend(1);
  EXPECT_EQ(errorOf(ch->receive(ctx)), errors::canceled);
  EXPECT_EQ(ch->size(), 1u);
}

TEST(Channel, BlockedSendGoesThroughWhenRoomIsMade) {
  auto ch = makeChannel<int>(1);
  ch->trySend(1);
  std::thread sender([ch] { EXPECT_FALSE(ch->send(Context::background(), 2)); });
  // Frees the only slot. The next receive then waits, if need be, until the sender has put its 2
  // there.
  EXPECT_EQ(ch->receive(Context::background()), 1);
  EXPECT_EQ(ch->receive(Context::background()), 2);
  sender.join();
}

TEST(Channel, CloseDrainsThenReportsClosed) {
  auto ch = makeChannel<int>(4);
  ch->trySend(1);
  ch->trySend(2);
  ch->close();
  ch->close();
  EXPECT_TRUE(ch->closed());
  EXPECT_FALSE(ch->trySend(3));
  EXPECT_EQ(ch->send(Context::background(), 3), errors::channelClosed);
  EXPECT_EQ(ch->receive(Context::background()), 1);
  EXPECT_EQ(ch->poll(), std::optional<Result<int>>(2));
  EXPECT_EQ(errorOf(ch->receive(Context::background())), errors::channelClosed);
  // poll can report the close as an error inside its optional, where tryReceive just comes back
  // empty.
  std::optional<Result<int>> polled = ch->poll();
  ASSERT_TRUE(polled);
  EXPECT_EQ(errorOf(*polled), errors::channelClosed);
  EXPECT_FALSE(ch->tryReceive());
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  auto empty = makeChannel<int>(1);
  auto full = makeChannel<int>(1);
  full->trySend(1);
  Error received, sent;
  std::thread receiver([&] { received = errorOf(empty->receive(Context::background())); });
  std::thread sender([&] { sent = full->send(Context::background(), 2); });
  // Whether the threads are already blocked or only reach the call later, they get the same error.
  empty->close();
  full->close();
  receiver.join();
  sender.join();
  EXPECT_EQ(received, errors::channelClosed);
  EXPECT_EQ(sent, errors::channelClosed);
  EXPECT_EQ(full->tryReceive(), 1);  // sent before the close, still there
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  constexpr int producers = 4, consumers = 3, perProducer = 2000;
  auto ch = makeChannel<int>(4);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      // Producer p sends p * 2000 + 1 to p * 2000 + 2000, so together they send 1 to 8000 once
      // each. The expected sum is 8000 * 8001 / 2 = 32004000.
      for (int i = 1; i <= perProducer; ++i)
        EXPECT_FALSE(ch->send(Context::background(), p * perProducer + i));
    });
  for (int c = 0; c < consumers; ++c)
    threads.emplace_back([&] {
      while (Result<int> v = ch->receive(Context::background())) {
        sum += *v;
        ++count;
      }
    });
  for (int p = 0; p < producers; ++p) threads[p].join();
  // Closing has to wait for the producers, whose sends would fail otherwise. The consumers drain
  // what is left and then leave their loops on the closed error.
  ch->close();
  for (std::size_t t = producers; t < threads.size(); ++t) threads[t].join();
  const long n = long(producers) * perProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace base
