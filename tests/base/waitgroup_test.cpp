/*
 * These tests check that wait returns only once the count is back at zero, whether it was raised
 * by go or by add. The result of go tests false when the task was accepted. Where a task must stay
 * running, it blocks on a channel until the test sends to it, so the outcome does not hang on
 * timing.
 */
#include "base/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace base {
namespace {

TEST(WaitGroup, WaitsForManyTasks) {
  WaitGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(group.go([&] { ++finished; }));
  group.wait();
  EXPECT_EQ(finished.load(), 200);
  group.wait();  // at zero: returns at once
}

TEST(WaitGroup, AddAndDoneFromOtherThreads) {
  WaitGroup group;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // The whole count is added before a thread starts; if each thread added its own, wait could see
  // zero and return early.
  group.add(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      ++finished;
      group.done();
    });
  group.wait();
  EXPECT_EQ(finished.load(), 8);
  for (auto& t : threads) t.join();
}

TEST(WaitGroup, TasksStartingTasksAreCounted) {
  WaitGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(group.go([&] {
      // The outer task is still counted while it starts these, so the count cannot reach zero in
      // between: 10 + 10 * 10 = 110.
      for (int j = 0; j < 10; ++j) EXPECT_FALSE(group.go([&] { ++finished; }));
      ++finished;
    }));
  group.wait();
  EXPECT_EQ(finished.load(), 110);
}

TEST(WaitGroup, CapturesAreGoneWhenWaitReturns) {
  WaitGroup group;
  auto shared = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(group.go([shared] { ++*shared; }));
  group.wait();
  EXPECT_EQ(shared->load(), 16);
  // Holds only if a task's captures are destroyed before its count is given back.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(WaitGroup, MoveOnlyTasks) {
  WaitGroup group;
  auto out = makeChannel<int>(1);
  auto value = std::make_unique<int>(7);
  EXPECT_FALSE(group.go([out, value = std::move(value)] { out->trySend(*value); }));
  group.wait();
  EXPECT_EQ(out->tryReceive(), 7);
}

TEST(WaitGroup, WaitUnderAContext) {
  WaitGroup group;
  auto release = makeChannel<int>(1);
  EXPECT_FALSE(group.go([release] { (void)release->receive(Context::background()); }));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel = cancel] { cancel(); });
  // Cancelling ends the wait, not the task, which stays blocked and counted until release is sent
  // a value.
  EXPECT_EQ(group.wait(ctx), errors::canceled);
  canceller.join();
  release->trySend(1);
  EXPECT_FALSE(group.wait(Context::background()));
}

TEST(WaitGroup, DestructorWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  auto release = makeChannel<int>(1);
  {
    WaitGroup group;
    EXPECT_FALSE(group.go([&, release] {
      (void)release->receive(Context::background());
      finished = true;
    }));
    release->trySend(1);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace base
