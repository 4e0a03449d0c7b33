#include <ctime>

#include "platform/local_time.h"

namespace platform {

std::int32_t localUtcOffset(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace platform
