// A shared pointer that tasks swap and read atomically.
//
// std::atomic<std::shared_ptr> is avoided on purpose: libstdc++ 12 implements it with atomic
// waits, which hang in MinGW builds under Wine. A short mutex does the same job here.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <class T>
class AtomicShared {
 public:
  AtomicShared() = default;
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
    // The old value is released outside the lock: its destructor may be long.
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }
  // Replaces the value with `desired` only while it still is `expected` (the same object).
  bool compareExchange(const std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      if (value_ != expected) return false;
      old = std::exchange(value_, std::move(desired));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace base
