// Waiting for what another thread or process does, for tests that can only watch it: the
// condition is tried every `step` until it holds or `bound` has passed, and once more at the end.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(25)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace testsupport
