#include "ui/toolkit/dispatcher.h"

#include <utility>

namespace ui {

bool Dispatcher::post(std::function<void()> fn) {
  std::shared_ptr<const Waker> waker;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !fn) return false;
    bool wasEmpty = queue_.empty();
    queue_.push_back(std::move(fn));
    if (wasEmpty) waker = waker_;
  }
  if (waker && *waker) (*waker)();
  return true;
}

int Dispatcher::runPending() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  int ran = 0;
  for (auto& fn : batch) {
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    fn();
    ++ran;
  }
  return ran;
}

void Dispatcher::setWaker(Waker waker) {
  std::shared_ptr<const Waker> wake;
  {
    std::lock_guard lock(mu_);
    waker_ = std::make_shared<const Waker>(std::move(waker));
    if (!queue_.empty()) wake = waker_;
  }
  // Posts made before the waker existed still get their wake-up.
  if (wake && *wake) (*wake)();
}

void Dispatcher::close() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(queue_);
  waker_.reset();
}

bool Dispatcher::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Dispatcher::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace ui
