// The toolkit's events: a list of handlers a widget raises.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace ui {

// A list of handlers raised in order. Raising works on a copy, so a handler may connect more.
template <class... Args>
class Signal {
 public:
  void connect(std::function<void(Args...)> handler) {
    if (handler) handlers_.push_back(std::move(handler));
  }
  void emit(Args... args) const {
    auto handlers = handlers_;
    for (auto& h : handlers) h(args...);
  }
  bool empty() const noexcept { return handlers_.empty(); }
  std::size_t size() const noexcept { return handlers_.size(); }

 private:
  std::vector<std::function<void(Args...)>> handlers_;
};

}  // namespace ui
