#include "base/select.h"

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace base::detail {

namespace {

std::size_t randomBelow(std::size_t n) {
  thread_local std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Arms the non-default cases for as long as it lives.
class Armed {
 public:
  Armed(std::span<SelectCase* const> cases, Waiter& waiter) : cases_(cases), waiter_(waiter) {}
  // Outside the constructor, so the destructor also disarms after a failure half-way.
  void armAll() {
    for (; armed_ < cases_.size(); ++armed_)
      if (!cases_[armed_]->isDefault()) cases_[armed_]->arm(waiter_);
  }
  ~Armed() {
    for (std::size_t i = 0; i < armed_; ++i)
      if (!cases_[i]->isDefault()) cases_[i]->disarm(waiter_);
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  std::span<SelectCase* const> cases_;
  Waiter& waiter_;
  std::size_t armed_ = 0;
};

}  // namespace

std::size_t runSelect(std::span<SelectCase* const> cases) {
  const std::size_t n = cases.size();
  const std::size_t start = n > 1 ? randomBelow(n) : 0;
  std::optional<std::size_t> fallback;
  auto pollAll = [&]() -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (start + k) % n;
      if (cases[i]->isDefault())
        fallback = i;
      else if (cases[i]->poll())
        return i;
    }
    return std::nullopt;
  };

  std::optional<std::size_t> chosen = pollAll();
  if (!chosen && fallback) chosen = fallback;
  if (!chosen) {
    Waiter waiter;
    Armed armed(cases, waiter);
    armed.armAll();
    // Polling again after arming: a change between the first poll and arming is not lost.
    while (!(chosen = pollAll())) waiter.wait();
  }
  cases[*chosen]->run();
  return *chosen;
}

}  // namespace base::detail
