#include <ctime>

#include "platform/local_time.h"

namespace platform {

std::int32_t localUtcOffset(std::int64_t unixSeconds) {
  const __time64_t t = unixSeconds;
  std::tm local{};
  if (_localtime64_s(&local, &t) != 0) return 0;
  const __time64_t asUtc = _mkgmtime64(&local);
  if (asUtc == -1) return 0;
  return static_cast<std::int32_t>(asUtc - t);
}

}  // namespace platform
