#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

// Callbacks run on the thread that ends the context, one by one, outside the lock; unregistering
// waits for a callback that runs on another thread. (Not std::stop_callback: with MinGW's
// libstdc++ 12 its destructor waits on a binary_semaphore whose atomic-wait fallback for Windows
// can miss the release and hang for good.)
struct Context::State {
  Error currentErr() const {
    std::lock_guard lock(mu);
    return err;
  }

  void cancel(const Error& reason) {
    Timer deadlineTimer;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      runner = std::this_thread::get_id();
      deadlineTimer = std::move(timer);
    }
    ended.notify_all();
    deadlineTimer.stop();
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      running = first->first;
      std::function<void()> fn = std::move(first->second);
      callbacks.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // its captures go before the unregister may return
      lock.lock();
      running = 0;
      callbackDone.notify_all();
    }
  }

  // Registers fn, or runs it at once when the context has ended; 0 then.
  std::uint64_t add(std::function<void()>& fn) {
    {
      std::lock_guard lock(mu);
      if (!err) {
        std::uint64_t id = nextId++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed after unlocking: its captures may use contexts
    std::unique_lock lock(mu);
    if (auto it = callbacks.find(id); it != callbacks.end()) {
      dropped = std::move(it->second);
      callbacks.erase(it);
      return;
    }
    // Already run or running; a callback dropping its own registration must not wait for itself.
    if (runner == std::this_thread::get_id()) return;
    callbackDone.wait(lock, [&] { return running != id; });
  }

  mutable std::mutex mu;
  std::condition_variable ended;
  std::condition_variable callbackDone;
  Error err;
  Timer timer;  // the deadline's, until the context ends
  std::optional<TimePoint> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t running = 0;      // the callback being run, 0 for none
  std::thread::id runner;         // the thread that ended the context
  std::shared_ptr<State> parent;  // keeps a parent's deadline running
  Registration parentHook;        // cancels this one when the parent ends
};

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::reset() noexcept {
  if (id_ != 0) state_->remove(id_);
  id_ = 0;
  state_.reset();
}

// A child of parent (null for the background context).
std::shared_ptr<Context::State> Context::derive(const std::shared_ptr<State>& parent) {
  auto state = std::make_shared<State>();
  if (parent) {
    state->parent = parent;
    state->deadline = parent->deadline;
    // A strong reference keeps the child alive while it cancels; releasing it may destroy the
    // child and with it this hook's registration, which the same thread may do.
    std::function<void()> hook = [child = std::weak_ptr<State>(state), from = parent.get()] {
      if (auto c = child.lock()) c->cancel(from->currentErr());
    };
    Registration reg;
    reg.id_ = parent->add(hook);  // runs the hook at once when the parent has ended
    if (reg.id_ != 0) reg.state_ = parent;
    state->parentHook = std::move(reg);
  }
  return state;
}

CancelableContext Context::withCancel(const Context& parent) {
  auto state = derive(parent.state_);
  return {Context(state), CancelFunc(state)};
}

CancelableContext Context::withDeadline(const Context& parent, Clock& clock, TimePoint deadline) {
  if (parent.state_ && parent.state_->deadline && *parent.state_->deadline <= deadline)
    return withCancel(parent);
  auto state = derive(parent.state_);
  state->deadline = deadline;
  TimePoint now = clock.now();
  if (deadline <= now) {
    state->cancel(errors::deadlineExceeded);
  } else {
    Timer timer = clock.afterFunc(deadline - now, [weak = std::weak_ptr<State>(state)] {
      if (auto s = weak.lock()) s->cancel(errors::deadlineExceeded);
    });
    std::lock_guard lock(state->mu);
    // The parent may have ended it meanwhile; then the new timer is stopped on return.
    if (!state->err) std::swap(state->timer, timer);
  }
  return {Context(state), CancelFunc(state)};
}

CancelableContext Context::withTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return withDeadline(parent, clock, addSaturated(clock.now(), timeout));
}

Error Context::err() const {
  return state_ ? state_->currentErr() : Error();
}

void Context::wait() const {
  if (!state_) {
    // The background context never ends.
    std::mutex mu;
    std::condition_variable never;
    std::unique_lock lock(mu);
    never.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

std::optional<TimePoint> Context::deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  if (state_) {
    reg.id_ = state_->add(fn);
    if (reg.id_ != 0) reg.state_ = state_;
  }
  return reg;
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(errors::canceled);
}

}  // namespace base
