// Cancellation and deadlines carried through every wait, after Go's context package.
//
// A Context is a cheap copyable handle. It ends once: cancelled (`errors::canceled`), past its
// deadline (`errors::deadlineExceeded`), or when its parent ends (with the parent's reason).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace base {

class CancelFunc;
struct CancelableContext;

class Context {
  struct State;

 public:
  // The background context: never ends, has no deadline.
  Context() noexcept = default;
  static Context background() noexcept { return {}; }

  // A child that also ends when `cancel` is called.
  static CancelableContext withCancel(const Context& parent);
  // A child that also ends at `deadline` on `clock`; a parent deadline that is not later is kept
  // instead. The deadline timer runs on the clock, so a ManualClock advance can end it.
  static CancelableContext withDeadline(const Context& parent, Clock& clock, TimePoint deadline);
  static CancelableContext withTimeout(const Context& parent, Clock& clock, Duration timeout);

  // Empty while live, then the reason it ended.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  // Blocks until the context ends (for ever for the background context).
  void wait() const;
  std::optional<TimePoint> deadline() const;

  // Unregisters its callback on destruction: once the destructor returns, the callback is not
  // running and never will. A callback that destroys its own registration does not wait.
  class Registration {
   public:
    Registration() noexcept = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }
    void reset() noexcept;
    explicit operator bool() const noexcept { return id_ != 0; }

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Calls fn once when the context ends: at once on this thread when it already has, otherwise
  // on the thread that ends it (the canceller; for a deadline the real clock's timer thread or
  // the thread advancing a ManualClock), with no lock of the context held. Callbacks of one
  // context run one after the other and should be short. Never called for the background
  // context.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  explicit Context(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  static std::shared_ptr<State> derive(const std::shared_ptr<State>& parent);
  std::shared_ptr<State> state_;
};

// Ends its context with `errors::canceled`; later calls do nothing. Copyable, thread-safe.
class CancelFunc {
 public:
  CancelFunc() noexcept = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<Context::State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace base
