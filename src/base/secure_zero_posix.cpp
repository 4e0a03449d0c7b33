// Secure zeroing on POSIX systems: explicit_bzero, which the compiler may not drop as a dead
// store before a free.
#include <string.h>

#include "base/secret.h"

namespace base {

void secureZero(void* p, std::size_t n) noexcept {
  if (!p || n == 0) return;
  explicit_bzero(p, n);
}

}  // namespace base
