// Runs a function when the scope it guards ends, on every path out of it.
//
//   auto bounded = base::Context::withTimeout(ctx, clock, timeout);
//   const base::ScopeGuard release(bounded.cancel);
//   const base::ScopeGuard close([&] { body.close(); });
#pragma once

#include <utility>

namespace base {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) noexcept(noexcept(F(std::move(f)))) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { f_(); }

 private:
  F f_;
};

}  // namespace base
