// Counting tasks and waiting for them, after Go's sync.WaitGroup.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  // Waits for the count to reach zero and joins the threads of `go`.
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative) to the count. A count below zero is a bug and aborts.
  void add(std::int64_t n = 1);
  void done() { add(-1); }

  // Blocks until the count is zero, then joins the threads of the tasks of `go` that finished.
  void wait();
  // The same, unless the context ends first: then its error (threads stay unjoined until later).
  Error wait(const Context& ctx);

  // Counts fn as one task and runs it on a new thread; the count drops when fn has returned and
  // its captures are destroyed. Threads of finished tasks are joined by later calls and `wait`.
  // An error when no thread could be started (fn does not run then).
  Error go(std::move_only_function<void()> fn);

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  // Joins (outside the lock) the threads whose tasks have finished.
  void reap(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
  std::list<Task> tasks_;
};

}  // namespace base
