/*
 * Checks how contexts end, by cancel, by a deadline or through a parent, and which error they
 * report afterwards. Deriving a context yields it together with its cancel function; the tests end
 * one context and then read err, done and deadline on its relatives. Deadlines mostly run on a
 * manual clock, which gives exact limits and shows through pendingTimers whether a timer was left
 * armed. The second half covers callbacks registered with onDone: which thread runs them, and what
 * dropping a registration guarantees while another thread cancels.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline());
  bool called = false;
  // The registration is kept until the end of the test, so a missing call cannot be due to a
  // dropped registration.
  Context::Registration reg = bg.onDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(Context, CancelEndsOnceWithCanceled) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Copies share one state: the cancel below must show in this copy too.
  Context copy = ctx;
  EXPECT_FALSE(ctx.err());
  cancel();
  EXPECT_EQ(ctx.err(), errors::canceled);
  EXPECT_TRUE(copy.done());
  // The context has ended already, so wait returns at once.
  ctx.wait();
  cancel();
  EXPECT_EQ(ctx.err(), errors::canceled);
  EXPECT_FALSE(ctx.deadline());
}

// How a parent ends, and which kind of child sees it.
enum class End { cancel, deadline };
enum class Kind { withCancel, laterDeadline };

TEST(Context, ChildrenTakeTheParentsReason) {
  struct Case {
    End end;
    Kind kind;
    Error want;
  } cases[] = {
      {End::cancel, Kind::withCancel, errors::canceled},
      {End::cancel, Kind::laterDeadline, errors::canceled},
      {End::deadline, Kind::withCancel, errors::deadlineExceeded},
      {End::deadline, Kind::laterDeadline, errors::deadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "end " << int(c.end) << ", kind " << int(c.kind));
    ManualClock clock;
    auto [parent, cancelParent] = Context::withTimeout(Context::background(), clock, 10s);
    // A child's 60 s is later than the parent's 10 s, so the parent's end reaches it before its
    // own deadline could.
    auto derive = [&](const Context& p) {
      return c.kind == Kind::withCancel ? Context::withCancel(p)
                                        : Context::withTimeout(p, clock, 60s);
    };
    auto [child, cancelChild] = derive(parent);
    auto [grandchild, cancelGrandchild] = derive(child);
    // Derived from the background and not from parent, so neither way of ending the parent may
    // reach it.
    auto [sibling, cancelSibling] = Context::withCancel(Context::background());
    if (c.end == End::cancel)
      cancelParent();
    else
      clock.advance(10s);
    // The whole chain must have ended by the time the cancel or the advance returns; nothing is
    // waited for here.
    EXPECT_EQ(parent.err(), c.want);
    EXPECT_EQ(child.err(), c.want);
    EXPECT_EQ(grandchild.err(), c.want);
    EXPECT_FALSE(sibling.done());
    // The end is final: later deadlines or cancels do not change the reason.
    clock.advance(1h);
    cancelChild();
    EXPECT_EQ(grandchild.err(), c.want);
  }
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::withCancel(child);
  // An end travels down to descendants and not up: the grandchild takes the reason, the parent
  // stays open.
  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_EQ(child.err(), errors::canceled);
  EXPECT_EQ(grandchild.err(), errors::canceled);
  cancelParent();
}

TEST(Context, ChildOfAnEndedParentEndsAtOnce) {
  ManualClock clock;
  auto [parent, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_EQ(Context::withCancel(parent).ctx.err(), errors::canceled);
  // The context is born ended with its parent's reason, so the one-hour deadline must not arm a
  // timer.
  EXPECT_EQ(Context::withTimeout(parent, clock, 1h).ctx.err(), errors::canceled);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Context, DeadlineThroughTheManualClock) {
  ManualClock clock;
  TimePoint start = clock.now();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), clock, 18s);
  EXPECT_EQ(ctx.deadline(), start + 18s);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  // The deadline itself counts as reached: one nanosecond before 18 s the context is open, and at
  // exactly 18 s it has ended.
  clock.advance(18s - 1ns);
  EXPECT_FALSE(ctx.done());
  clock.advance(1ns);
  EXPECT_EQ(ctx.err(), errors::deadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.err(), errors::deadlineExceeded);
}

TEST(Context, CancelBeforeTheDeadlineStopsItsTimer) {
  ManualClock clock;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), clock, 18s);
  cancel();
  // The cancel must free the timer at once and not leave it armed for the remaining 18 s.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1h);
  EXPECT_EQ(ctx.err(), errors::canceled);
}

TEST(Context, TheEarlierDeadlineWins) {
  struct Case {
    Duration parent, child, want;
  } cases[] = {{10s, 20s, 10s}, {20s, 10s, 10s}, {10s, 10s, 10s}};
  for (const Case& c : cases) {
    ManualClock clock;
    TimePoint start = clock.now();
    auto [parent, cancelParent] = Context::withTimeout(Context::background(), clock, c.parent);
    auto [child, cancelChild] = Context::withTimeout(parent, clock, c.child);
    // The child reports the earlier of the two deadlines, even when that is the parent's: 10 s and
    // 20 s give 10 s in either order.
    EXPECT_EQ(child.deadline(), start + c.want);
    clock.advance(c.want - 1ns);
    EXPECT_FALSE(child.done());
    clock.advance(1ns);
    EXPECT_EQ(child.err(), errors::deadlineExceeded);
    // With a parent of 20 s and a child of 10 s, only the child has ended at 10 s. In the other
    // two cases the parent's own deadline is 10 s, so it has ended as well.
    EXPECT_EQ(parent.done(), c.parent == c.want);
  }
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  ManualClock clock;
  // A deadline equal to the current time counts as past, just like a negative timeout, and arms no
  // timer.
  EXPECT_EQ(Context::withDeadline(Context::background(), clock, clock.now()).ctx.err(),
            errors::deadlineExceeded);
  EXPECT_EQ(Context::withTimeout(Context::background(), clock, -1s).ctx.err(),
            errors::deadlineExceeded);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Context, ChildKeepsADroppedParentsDeadline) {
  ManualClock clock;
  // The parent and both cancel functions are temporaries that are gone after this statement.
  // Dropping them must neither cancel anything nor disarm the 5 s deadline, which the child still
  // depends on.
  Context child =
      Context::withCancel(Context::withTimeout(Context::background(), clock, 5s).ctx).ctx;
  clock.advance(5s);
  EXPECT_EQ(child.err(), errors::deadlineExceeded);
}

TEST(Context, WaitReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread waiter([ctx] {
    ctx.wait();
    EXPECT_EQ(ctx.err(), errors::canceled);
  });
  // The cancel may come before or after the waiter enters wait; it must return in both orders.
  cancel();
  waiter.join();
}

TEST(Context, RealClockDeadline) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), realClock(), 1ms);
  ctx.wait();
  EXPECT_EQ(ctx.err(), errors::deadlineExceeded);
}

TEST(OnDone, RunsOnceWithTheReasonVisible) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int calls = 0;
  Error seen;
  Context::Registration reg = ctx.onDone([&, ctx] {
    ++calls;
    // The reason must be set before the callbacks run, and reading it from inside one must not
    // block.
    seen = ctx.err();
  });
  EXPECT_EQ(calls, 0);
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, errors::canceled);
}

TEST(OnDone, RunsAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  std::thread::id ranOn;
  // The callback runs inside onDone, on the calling thread, so its result can be read right after
  // the call.
  Context::Registration reg = ctx.onDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(OnDone, RunsOnTheEndingThread) {
  struct Case {
    const char* name;
    bool byDeadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto [parent, cancel] = Context::withTimeout(Context::background(), clock, 1s);
    Context child = Context::withCancel(parent).ctx;
    std::thread::id ranOn;
    // Registered on the child while the parent is what ends, so the callback must run on the
    // thread that cancels the parent or advances the clock.
    Context::Registration reg = child.onDone([&] { ranOn = std::this_thread::get_id(); });
    std::thread ender([&, cancel = cancel] {
      if (c.byDeadline)
        clock.advance(1s);
      else
        cancel();
    });
    // Read before the join, because a joined std::thread reports the default id.
    std::thread::id enderId = ender.get_id();
    ender.join();
    EXPECT_EQ(ranOn, enderId);
  }
}

TEST(OnDone, DestroyedRegistrationNeverRuns) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  bool called = false;
  std::optional<Context::Registration> reg = ctx.onDone([&] { called = true; });
  // A second registration stays in place, so the cancel still has a callback to run after the
  // first one is gone.
  Context::Registration kept = ctx.onDone([] {});
  reg.reset();
  cancel();
  EXPECT_FALSE(called);
}

TEST(OnDone, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::optional<Context::Registration> reg;
  int calls = 0;
  reg = ctx.onDone([&] {
    ++calls;
    // Dropping a registration from another thread has to wait for a running callback. Here the
    // callback drops its own, so waiting would block it on itself.
    reg.reset();
  });
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(reg);
}

// The guarantee HTTP aborts rely on: once the registration is gone, its callback is neither
// running nor will it run, however the unregister and the cancel interleave.
TEST(OnDone, UnregisterRacingWithCancel) {
  // Which side wins differs from round to round, so the race is repeated to meet many
  // interleavings.
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::optional<Context::Registration> reg = ctx.onDone([&] {
      inside = 1;
      // Gives the other thread a chance to run while the callback is halfway, when an unregister
      // that does not wait would find inside still set.
      std::this_thread::yield();
      calls.fetch_add(1);
      inside = 0;
    });
    std::thread canceller([cancel = cancel] { cancel(); });
    reg.reset();
    EXPECT_EQ(inside.load(), 0);
    // After the reset this count is final: 0 if the unregister won, 1 if the cancel did. The join
    // lets the cancel finish, and the count must not have moved.
    int seen = calls.load();
    canceller.join();
    EXPECT_EQ(calls.load(), seen);
    EXPECT_LE(seen, 1);
  }
}

TEST(OnDone, ManyRegistrationsFromManyThreads) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes to its own element and the vector never moves them.
  std::vector<Context::Registration> regs(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i, ctx = ctx] { regs[i] = ctx.onDone([&] { ++calls; }); });
  // Races with the registrations, some of which may come before the cancel and some after it.
  std::thread canceller([cancel = cancel] { cancel(); });
  for (auto& t : threads) t.join();
  canceller.join();
  EXPECT_EQ(calls.load(), 8);  // each once: by the cancel, or at once when registered after it
}

}  // namespace
}  // namespace base
