#include "base/waitgroup.h"

#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>

namespace base {

WaitGroup::~WaitGroup() {
  wait();
  std::list<Task> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(tasks_);
  }
  for (Task& task : rest)
    if (task.thread.joinable()) task.thread.join();
}

void WaitGroup::add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) std::abort();
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
  reap(lock);
}

Error WaitGroup::wait(const Context& ctx) {
  // The callback takes mu_: registered before locking and unregistered after unlocking.
  Context::Registration reg = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    zero_.notify_all();
  });
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0 || ctx.done(); });
  if (count_ != 0) return ctx.err();
  reap(lock);
  return {};
}

Error WaitGroup::go(std::move_only_function<void()> fn) {
  std::unique_lock lock(mu_);
  reap(lock);
  auto task = tasks_.emplace(tasks_.end());
  ++count_;
  try {
    // Assigned under the lock, before the task can mark itself finished (it takes the lock too).
    task->thread = std::thread([this, task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard guard(mu_);
      task->finished = true;
      if (--count_ == 0) zero_.notify_all();
    });
  } catch (const std::system_error& e) {
    tasks_.erase(task);
    if (--count_ == 0) zero_.notify_all();
    return newError(std::string("could not start a task: ") + e.what());
  }
  return {};
}

void WaitGroup::reap(std::unique_lock<std::mutex>& lock) {
  std::list<Task> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  if (finished.empty()) return;
  // A finished task only returns from its thread function, so these joins are short.
  lock.unlock();
  for (Task& task : finished) task.thread.join();
  lock.lock();
}

}  // namespace base
