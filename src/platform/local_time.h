// The system's time zone, as the configuration store stamps its saved times.
#pragma once

#include <cstdint>

namespace platform {

// The system's local UTC offset at an instant (seconds since 1970), in seconds east of UTC; 0
// where the system cannot tell.
std::int32_t localUtcOffset(std::int64_t unixSeconds);

}  // namespace platform
