// Waiting on several things at once, after Go's select statement.
//
//   std::size_t ran = base::select(
//       base::onReceive(signals, [&](Signal s) { ... }),
//       base::onReceive(watchdog.channel(), [&](base::TimePoint) { ... }),
//       base::onDone(ctx, [&] { ... }));
//
// Exactly one ready case runs its handler (on the calling thread, after the value has been taken
// from its channel) and its index among the arguments is returned. Cases are tried from a random
// start, so a case that is always ready cannot starve the others. With `onDefault` the select
// never waits: the default runs when no other case is ready.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/channel.h"
#include "base/context.h"

namespace base {

namespace detail {

class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // Whether the case is ready; a ready receive case takes its value here.
  virtual bool poll() = 0;
  virtual void run() = 0;
  // While armed, anything that may make the case ready wakes the waiter.
  virtual void arm(Waiter& waiter) = 0;
  virtual void disarm(Waiter& waiter) = 0;
  virtual bool isDefault() const noexcept { return false; }
};

std::size_t runSelect(std::span<SelectCase* const> cases);

}  // namespace detail

// Receives from a channel. The handler takes
//   - Result<T>: runs for a value or, once the channel is closed and empty, with
//     `errors::channelClosed`;
//   - T: runs for a value only (a closed, empty channel never makes this case ready);
//   - nothing: runs for a value (dropped) or for the close (e.g. a "done" channel).
// A null channel is never ready, which switches a case off.
template <class T, class F>
class ReceiveCase final : public detail::SelectCase {
  static constexpr bool takesResult = std::is_invocable_v<F&, Result<T>>;
  static constexpr bool takesValue = !takesResult && std::is_invocable_v<F&, T>;
  static_assert(takesResult || takesValue || std::is_invocable_v<F&>,
                "the handler takes Result<T>, T or nothing");

 public:
  ReceiveCase(std::shared_ptr<Channel<T>> channel, F fn)
      : channel_(std::move(channel)), fn_(std::move(fn)) {}

  bool poll() override {
    if (!channel_) return false;
    if constexpr (takesValue) {
      if (std::optional<T> v = channel_->tryReceive()) got_.emplace(std::move(*v));
    } else {
      got_ = channel_->poll();
    }
    return got_.has_value();
  }
  void run() override {
    if constexpr (takesResult)
      fn_(std::move(*got_));
    else if constexpr (takesValue)
      fn_(std::move(**got_));
    else
      fn_();
  }
  void arm(detail::Waiter& waiter) override {
    if (channel_) channel_->addReceiveWaiter(&waiter);
  }
  void disarm(detail::Waiter& waiter) override {
    if (channel_) channel_->removeReceiveWaiter(&waiter);
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
  F fn_;
  std::optional<Result<T>> got_;
};

// Ready once the context has ended; the handler takes nothing or the context's Error.
template <class F>
class DoneCase final : public detail::SelectCase {
  static constexpr bool takesError = std::is_invocable_v<F&, Error>;
  static_assert(takesError || std::is_invocable_v<F&>, "the handler takes Error or nothing");

 public:
  DoneCase(Context ctx, F fn) : ctx_(std::move(ctx)), fn_(std::move(fn)) {}

  bool poll() override {
    err_ = ctx_.err();
    return static_cast<bool>(err_);
  }
  void run() override {
    if constexpr (takesError)
      fn_(err_);
    else
      fn_();
  }
  void arm(detail::Waiter& waiter) override {
    registration_ = ctx_.onDone([&waiter] { waiter.wake(); });
  }
  void disarm(detail::Waiter&) override { registration_.reset(); }

 private:
  Context ctx_;
  F fn_;
  Error err_;
  Context::Registration registration_;
};

template <class F>
class DefaultCase final : public detail::SelectCase {
 public:
  explicit DefaultCase(F fn) : fn_(std::move(fn)) {}
  bool poll() override { return false; }
  void run() override { fn_(); }
  void arm(detail::Waiter&) override {}
  void disarm(detail::Waiter&) override {}
  bool isDefault() const noexcept override { return true; }

 private:
  F fn_;
};

template <class T, class F>
ReceiveCase<T, std::decay_t<F>> onReceive(std::shared_ptr<Channel<T>> channel, F&& fn) {
  return {std::move(channel), std::forward<F>(fn)};
}

template <class F>
DoneCase<std::decay_t<F>> onDone(const Context& ctx, F&& fn) {
  return {ctx, std::forward<F>(fn)};
}

template <class F>
DefaultCase<std::decay_t<F>> onDefault(F&& fn) {
  return DefaultCase<std::decay_t<F>>(std::forward<F>(fn));
}

// Waits until one case is ready and runs it; returns its index. At most one `onDefault`.
template <class... Cases>
std::size_t select(Cases&&... cases) {
  static_assert((std::derived_from<std::remove_reference_t<Cases>, detail::SelectCase> && ...),
                "select takes onReceive, onDone and onDefault cases");
  std::array<detail::SelectCase*, sizeof...(Cases)> all{&cases...};
  return detail::runSelect(all);
}

}  // namespace base
