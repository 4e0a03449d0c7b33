// Secure zeroing on Windows: SecureZeroMemory, which the compiler may not drop as a dead store
// before a free.
#include "base/win/prelude.h"

#include "base/secret.h"

namespace base {

void secureZero(void* p, std::size_t n) noexcept {
  if (!p || n == 0) return;
  SecureZeroMemory(p, n);
}

}  // namespace base
