// The window thread's dispatcher: the one way other threads hand work to the window.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ui {

// Functions posted from any thread, run on the window thread. Posting never blocks on the window
// thread: it queues and asks the backend's waker (set when the window is created) to schedule a
// `runPending` on the window thread; the waker is called only when the queue was empty, so
// a burst of posts makes one wake-up. After `close` posts are dropped.
class Dispatcher {
 public:
  using Waker = std::function<void()>;

  // Returns false when the function was dropped (closed).
  bool post(std::function<void()> fn);
  // Window thread: runs what is queued now (not what those functions post); returns how many.
  int runPending();
  // Window thread, by the backend: the function that wakes the loop; called from any thread
  // with no lock of the window thread held, must not block.
  void setWaker(Waker waker);
  // Drops everything queued and every later post.
  void close();
  bool closed() const;
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  std::shared_ptr<const Waker> waker_;
  bool closed_ = false;
};

}  // namespace ui
