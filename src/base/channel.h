// Bounded channels shared between tasks, after Go's buffered channels.
//
// A Channel is shared through std::shared_ptr (`makeChannel`). Every blocking operation takes a
// context; a context that has already ended wins over a ready channel. Close is idempotent; the
// values sent before it can still be received, after that receive reports `errors::channelClosed`.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

namespace errors {
inline const Error channelClosed = Error::make("channel closed");
}  // namespace errors

namespace detail {

// One blocked receive, send or select: anything it waits on calls wake().
class Waiter {
 public:
  void wake() {
    // Notifying under the lock: the waiter may return and be destroyed as soon as it is unlocked.
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Returns once woken since the last wait.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace detail

template <class T>
class Channel {
 public:
  // A capacity below 1 is taken as 1.
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room. The context's error if it ends first, `errors::channelClosed` if the channel
  // is closed; the value is dropped then.
  Error send(const Context& ctx, T value) {
    Error result;
    blockUntil(ctx, sendWaiters_, [&]() -> bool {
      if ((result = ctx.err())) return true;
      if (closed_) {
        result = errors::channelClosed;
        return true;
      }
      if (items_.size() >= capacity_) return false;
      push(std::move(value));
      return true;
    });
    return result;
  }

  // Never waits: false (and the value dropped) when the channel is full or closed.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    push(std::move(value));
    return true;
  }

  // Waits for a value. The context's error if it ends first, `errors::channelClosed` once the
  // channel is closed and empty.
  Result<T> receive(const Context& ctx) {
    std::optional<Result<T>> result;
    blockUntil(ctx, receiveWaiters_, [&] {
      if (Error e = ctx.err()) {
        result.emplace(fail(std::move(e)));
        return true;
      }
      result = pollLocked();
      return result.has_value();
    });
    return std::move(*result);
  }

  // A value if one is ready; never waits.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return pop();
  }

  // A value, `errors::channelClosed` when closed and empty, or nothing when it would wait.
  std::optional<Result<T>> poll() {
    std::lock_guard lock(mu_);
    return pollLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wakeAll(receiveWaiters_);
    wakeAll(sendWaiters_);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }

  // For select: a registered waiter is woken whenever a value arrives or the channel closes.
  void addReceiveWaiter(detail::Waiter* w) {
    std::lock_guard lock(mu_);
    receiveWaiters_.push_back(w);
  }
  void removeReceiveWaiter(detail::Waiter* w) {
    std::lock_guard lock(mu_);
    std::erase(receiveWaiters_, w);
  }

 private:
  void push(T&& value) {
    items_.push_back(std::move(value));
    wakeAll(receiveWaiters_);
  }
  T pop() {
    T value = std::move(items_.front());
    items_.pop_front();
    wakeAll(sendWaiters_);
    return value;
  }
  std::optional<Result<T>> pollLocked() {
    if (!items_.empty()) return Result<T>(pop());
    if (closed_) return Result<T>(fail(errors::channelClosed));
    return std::nullopt;
  }
  static void wakeAll(const std::vector<detail::Waiter*>& waiters) {
    for (detail::Waiter* w : waiters) w->wake();
  }

  // Runs attempt under the lock until it reports completion, sleeping in between until the
  // channel changes or the context ends.
  template <class Attempt>
  void blockUntil(const Context& ctx, std::vector<detail::Waiter*>& waiters, Attempt&& attempt) {
    std::unique_lock lock(mu_);
    if (attempt()) return;
    detail::Waiter waiter;
    waiters.push_back(&waiter);
    struct Unlist {
      std::vector<detail::Waiter*>& waiters;
      detail::Waiter* waiter;
      ~Unlist() { std::erase(waiters, waiter); }  // runs with the lock held
    } unlist{waiters, &waiter};
    // Declared after the waiter so it is unregistered before the waiter goes away.
    Context::Registration reg = ctx.onDone([&waiter] { waiter.wake(); });
    while (!attempt()) {
      lock.unlock();
      waiter.wait();
      lock.lock();
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<detail::Waiter*> receiveWaiters_;
  std::vector<detail::Waiter*> sendWaiters_;
};

template <class T>
std::shared_ptr<Channel<T>> makeChannel(std::size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace base
