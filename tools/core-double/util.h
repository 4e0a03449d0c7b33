// Small helpers of the stand-in core: wall-clock texts and connection ids.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace coredouble {

using WallTime = std::chrono::system_clock::time_point;

inline WallTime wallNow() {
  return std::chrono::system_clock::now();
}

// RFC 3339 in UTC with the fraction trimmed of trailing zeros, as Go writes a time in JSON:
// "2024-05-01T12:00:00.123Z".
std::string rfc3339(WallTime t);
// "2006-01-02 15:04:05" in UTC, as the core writes cache expiry times.
std::string dateTime(WallTime t);

// A random (version 4) UUID in lower-case text form.
base::Result<std::string> newUuid();

}  // namespace coredouble
