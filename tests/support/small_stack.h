// Runs a function on a thread with a small stack, so that a test can show that work on outside
// input does not grow the stack with the input (a recursion per nesting level would overflow).
#pragma once

#include <cstddef>
#include <functional>

#ifdef _WIN32
#include "base/win/prelude.h"
#else
#include <pthread.h>
#endif

namespace testsupport {

// Calls `fn` on a new thread whose stack is `bytes` long and waits for it to end. Returns false
// when the thread could not be made.
inline bool runOnSmallStack(std::size_t bytes, const std::function<void()>& fn) {
#ifdef _WIN32
  auto entry = [](void* arg) -> DWORD {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
  };
  HANDLE thread = CreateThread(nullptr, bytes, entry, const_cast<std::function<void()>*>(&fn),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
#else
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, bytes) == 0 &&
                    pthread_create(
                        &thread, &attr,
                        [](void* arg) -> void* {
                          (*static_cast<const std::function<void()>*>(arg))();
                          return nullptr;
                        },
                        const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (made) pthread_join(thread, nullptr);
  return made;
#endif
}

}  // namespace testsupport
